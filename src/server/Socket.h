#pragma once
// One accepted TCP connection as a blocking descriptor with a read deadline, shaped as a Beast
// SyncReadStream so the request parser reads from it directly. Owns the descriptor.
//
// Thread-safety: used by its connection thread only, except `cut`, which another thread may call
// to end a running transfer (shutdown(2) is safe against a concurrent send).

#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <span>
#include <string_view>

#include "kernel/UniqueFd.h"

namespace qbm::server {

class Socket {
 public:
  explicit Socket(int fd) noexcept : fd_(fd) {}
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  int fd() const noexcept { return fd_.get(); }

  // Reads until `deadline` at the latest; a read past it fails with timed_out.
  void setReadDeadline(std::chrono::steady_clock::time_point deadline) { deadline_ = deadline; }

  // A send (or sendfile) that makes no progress for `idle` fails with ETIMEDOUT, so a recipient
  // that stops reading cannot hold the connection thread and its descriptors for ever.
  void setSendIdleTimeout(std::chrono::milliseconds idle);

  template <class MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers, boost::system::error_code& ec) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::mutable_buffer b = *it;
      if (b.size() > 0) return readInto(b.data(), b.size(), ec);
    }
    ec = {};
    return 0;
  }

  template <class MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers) {
    boost::system::error_code ec;
    std::size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  // Writes every byte or throws std::system_error (EPIPE, ECONNRESET, ...).
  void writeAll(std::span<const std::byte> data);
  void writeAll(std::string_view text);

  // Sends up to `count` bytes of `fileFd` from `*offset` with sendfile(2); returns the bytes
  // sent (0 at the file's end) and advances `*offset`. Throws std::system_error.
  std::uint64_t sendFile(int fileFd, std::int64_t* offset, std::uint64_t count);

  // Waits until every byte written so far has been taken by the peer (the kernel's send queue is
  // empty). Throws std::system_error when the peer reset the connection or the queue did not
  // shrink for the send idle time-out.
  void waitUntilDelivered();

  // Ends sending and discards whatever the peer still sends until it closes the connection, the
  // connection is cut, or `deadline` passes.
  void lingerUntilClosed(std::chrono::steady_clock::time_point deadline) noexcept;

  // Ends both directions at once; a blocked send or read on the connection thread fails.
  void cut() noexcept;

  // Set once the whole answer reached the peer: a stopping server lets such a connection drain
  // instead of cutting it.
  void markDelivered() noexcept { delivered_.store(true); }
  bool delivered() const noexcept { return delivered_.load(); }

 private:
  std::size_t readInto(void* data, std::size_t size, boost::system::error_code& ec);

  kernel::UniqueFd fd_;
  std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::time_point::max();
  std::chrono::milliseconds sendIdle_{0};  // 0: no send time-out
  std::atomic<bool> delivered_{false};
};

}  // namespace qbm::server
