#include "server/Socket.h"

#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/error.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <cerrno>
#include <system_error>

namespace qbm::server {

Socket::~Socket() { ::close(fd_); }

std::size_t Socket::readInto(void* data, std::size_t size, boost::system::error_code& ec) {
  using Clock = std::chrono::steady_clock;
  for (;;) {
    int waitMs = -1;
    if (deadline_ != Clock::time_point::max()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now());
      if (left.count() <= 0) {
        ec = boost::asio::error::timed_out;
        return 0;
      }
      waitMs = static_cast<int>(std::min<std::int64_t>(left.count(), 1 << 30));
    }
    pollfd pfd{fd_, POLLIN, 0};
    int ready = ::poll(&pfd, 1, waitMs);
    if (ready < 0) {
      if (errno == EINTR) continue;
      ec = boost::system::error_code(errno, boost::system::system_category());
      return 0;
    }
    if (ready == 0) continue;  // the deadline check above ends the wait
    ssize_t n = ::recv(fd_, data, size, 0);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      ec = boost::system::error_code(errno, boost::system::system_category());
      return 0;
    }
    if (n == 0) {
      ec = boost::beast::http::error::end_of_stream;
      return 0;
    }
    ec = {};
    return static_cast<std::size_t>(n);
  }
}

void Socket::writeAll(std::span<const std::byte> data) {
  const std::byte* p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::send(fd_, p, left, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "send");
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

void Socket::writeAll(std::string_view text) {
  writeAll(std::as_bytes(std::span<const char>(text.data(), text.size())));
}

std::uint64_t Socket::sendFile(int fileFd, std::int64_t* offset, std::uint64_t count) {
  for (;;) {
    off_t off = static_cast<off_t>(*offset);
    ssize_t n = ::sendfile(fd_, fileFd, &off, count);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      throw std::system_error(errno, std::generic_category(), "sendfile");
    }
    *offset = off;
    return static_cast<std::uint64_t>(n);
  }
}

void Socket::cut() noexcept { ::shutdown(fd_, SHUT_RDWR); }

}  // namespace qbm::server
