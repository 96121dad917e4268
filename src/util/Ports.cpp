/*
 * Picks a TCP port for a share. A requested port is proven free by binding it on loopback;
 * otherwise the kernel assigns one on all interfaces and getsockname reads it back. The probe
 * socket is not kept, so the port is free only at the moment of the check.
 */
#include "util/Ports.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "kernel/Errors.h"
#include "kernel/UniqueFd.h"

namespace qbm::util {

std::uint16_t getAvailablePort(std::optional<std::uint16_t> port) {
  const kernel::UniqueFd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  if (port) {
    // Built up front so that a failed socket and a failed bind give the same message.
    const auto busy = QbmError(fmt::format("Port {} is already in use or not available", *port));
    if (sock.get() < 0) throw busy;
    addr.sin_port = htons(*port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw busy;
    return *port;
  }
  if (sock.get() < 0) throw QbmError("Could not open a socket to find a free port");
  addr.sin_port = 0;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  socklen_t len = sizeof addr;
  if (::bind(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(sock.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw QbmError("Could not find a free port");
  }
  return ntohs(addr.sin_port);
}

}  // namespace qbm::util
