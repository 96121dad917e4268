/*
 * Implements blocking I/O on one accepted connection. readInto waits in poll against the read
 * deadline before each recv, serving Beast's read_some. writeAll and sendFile send data and turn
 * an expired SO_SNDTIMEO into ETIMEDOUT. waitUntilDelivered watches the kernel send queue, also
 * timed by sendIdle_, and lingerUntilClosed and cut end the connection. setSendIdleTimeout has to
 * run before the writes whose kernel time-out it should govern.
 */
#include "server/Socket.h"

#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/error.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <cerrno>
#include <system_error>

namespace qbm::server {
namespace {

// With SO_SNDTIMEO set, a send that could not queue a byte within the time-out reports EAGAIN.
[[noreturn]] void throwSendError(int code, const char* operation) {
  // On a blocking socket, EAGAIN from send means SO_SNDTIMEO ran out, so callers see ETIMEDOUT for
  // a stalled peer.
  if (code == EAGAIN || code == EWOULDBLOCK) code = ETIMEDOUT;
  throw std::system_error(code, std::generic_category(), operation);
}

}  // namespace

void Socket::setSendIdleTimeout(std::chrono::milliseconds idle) {
  sendIdle_ = idle;
  timeval tv{};
  // Example: 2500 ms gives tv_sec 2 and tv_usec 500000. A zero idle gives a zero timeval, which
  // SO_SNDTIMEO treats as no time-out.
  tv.tv_sec = static_cast<time_t>(idle.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((idle.count() % 1000) * 1000);
  ::setsockopt(fd_.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

std::size_t Socket::readInto(void* data, std::size_t size, boost::system::error_code& ec) {
  using Clock = std::chrono::steady_clock;
  for (;;) {
    // -1 makes poll wait without limit while no deadline is set.
    int waitMs = -1;
    if (deadline_ != Clock::time_point::max()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now());
      if (left.count() <= 0) {
        ec = boost::asio::error::timed_out;
        return 0;
      }
      // Clamped to 2^30 ms so that a far deadline cannot overflow the int that poll takes.
      waitMs = static_cast<int>(std::min<std::int64_t>(left.count(), 1 << 30));
    }
    pollfd pfd{fd_.get(), POLLIN, 0};
    int ready = ::poll(&pfd, 1, waitMs);
    if (ready < 0) {
      if (errno == EINTR) continue;
      ec = boost::system::error_code(errno, boost::system::system_category());
      return 0;
    }
    // The loop recomputes the time left, which is then at or below zero and reports timed_out.
    if (ready == 0) continue;  // the deadline check above ends the wait
    ssize_t n = ::recv(fd_.get(), data, size, 0);
    if (n < 0) {
      // A readiness report is not a guarantee, so EAGAIN goes back to poll instead of failing.
      if (errno == EINTR || errno == EAGAIN) continue;
      ec = boost::system::error_code(errno, boost::system::system_category());
      return 0;
    }
    if (n == 0) {
      // recv returning 0 means the peer closed its side. Beast's parser treats end_of_stream as
      // that orderly close.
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
    // MSG_NOSIGNAL makes a closed peer yield EPIPE instead of a SIGPIPE. A partial send advances p
    // and retries the remainder.
    ssize_t n = ::send(fd_.get(), p, left, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      throwSendError(errno, "send");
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
    // sendfile advances the local off, which is copied back only on success. One call is made per
    // invocation, so the caller loops until 0 comes back at the file's end.
    ssize_t n = ::sendfile(fd_.get(), fileFd, &off, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      throwSendError(errno, "sendfile");
    }
    *offset = off;
    return static_cast<std::uint64_t>(n);
  }
}

void Socket::waitUntilDelivered() {
  using Clock = std::chrono::steady_clock;
  constexpr std::chrono::milliseconds POLL_STEP{20};
  // Starting at -1, which no queue size equals, makes the first reading count as progress.
  int last = -1;
  auto progressAt = Clock::now();
  for (;;) {
    int pending = 0;
    if (::ioctl(fd_.get(), SIOCOUTQ, &pending) != 0) {
      throw std::system_error(errno, std::generic_category(), "SIOCOUTQ");
    }
    // A reset purges the queue, so an empty queue counts only without a pending error.
    int error = 0;
    socklen_t len = sizeof error;
    ::getsockopt(fd_.get(), SOL_SOCKET, SO_ERROR, &error, &len);
    if (error != 0) throw std::system_error(error, std::generic_category(), "send");
    if (pending == 0) return;
    const auto now = Clock::now();
    // Any change of the queued byte count restarts the idle clock. Only an unchanged count held
    // for sendIdle_ times out, and with sendIdle_ at 0 the wait lasts until the queue empties or
    // an error occurs.
    if (pending != last) {
      last = pending;
      progressAt = now;
    } else if (sendIdle_.count() > 0 && now - progressAt >= sendIdle_) {
      throw std::system_error(ETIMEDOUT, std::generic_category(), "send");
    }
    // An error or a cut ends the pause early; otherwise poll only paces the checks.
    pollfd pfd{fd_.get(), 0, 0};
    ::poll(&pfd, 1, static_cast<int>(POLL_STEP.count()));
    // With no events requested, poll still reports POLLERR and POLLHUP, so a reset is noticed
    // within one step.
    if ((pfd.revents & (POLLERR | POLLHUP)) != 0) {
      ::getsockopt(fd_.get(), SOL_SOCKET, SO_ERROR, &error, &len);
      throw std::system_error(error != 0 ? error : ECONNRESET, std::generic_category(), "send");
    }
  }
}

void Socket::lingerUntilClosed(std::chrono::steady_clock::time_point deadline) noexcept {
  ::shutdown(fd_.get(), SHUT_WR);
  char sink[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    pollfd pfd{fd_.get(), POLLIN, 0};
    int ready = ::poll(&pfd, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 1 << 30)));
    if (ready < 0 && errno != EINTR) return;
    if (ready <= 0) continue;
    ssize_t n = ::recv(fd_.get(), sink, sizeof sink, 0);
    // 0 means the peer closed, and other errors end the linger. EINTR and EAGAIN loop back to
    // poll.
    if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) return;
  }
}

// Shuts the connection down without closing the descriptor, which fd_ still owns. A blocked call
// on the connection thread then fails on this same socket rather than on a reused descriptor
// number.
void Socket::cut() noexcept { ::shutdown(fd_.get(), SHUT_RDWR); }

}  // namespace qbm::server
