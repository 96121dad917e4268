#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "kernel/Errors.h"
#include "util/Ports.h"

namespace qbm::util {
namespace {

// A TCP listener on 127.0.0.1 at a system-chosen port, closed on scope exit.
class Listener {
 public:
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd_, 1) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "cannot listen";
    }
    port_ = ntohs(addr.sin_port);
  }
  ~Listener() { ::close(fd_); }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

TEST(GetAvailablePort, BusyPortFailsWithItsNumber) {
  Listener busy;
  try {
    getAvailablePort(busy.port());
    FAIL() << "expected an error";
  } catch (const QbmError& e) {
    EXPECT_EQ(std::string(e.what()),
              "Port " + std::to_string(busy.port()) + " is already in use or not available");
  }
}

TEST(GetAvailablePort, FreePortIsAnsweredAndBindableAgain) {
  const std::uint16_t any = getAvailablePort();
  EXPECT_GT(any, 0);
  // The answered port can be asked for explicitly, which binds it again.
  EXPECT_EQ(getAvailablePort(any), any);
}

}  // namespace
}  // namespace qbm::util
