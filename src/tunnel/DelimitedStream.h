#pragma once
// Frames over one byte stream: each frame is one JSON value followed by a zero byte.
//
// DelimitedStream owns its stream (a TLS stream in the program, any Asio stream in tests) and
// the receive buffer of bytes read but not yet consumed. Frame reads are serialised: a second
// recv while one is pending is a programming error and throws. Used from the stream's event loop
// only; not thread-safe.

#include <fmt/format.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <utility>

#include "kernel/BoundedJson.h"
#include "tunnel/Deadline.h"
#include "tunnel/FrameBuffer.h"
#include "tunnel/Messages.h"

namespace qbm::tunnel {

// Seconds allowed for connecting and for each awaited reply during set-up.
inline constexpr std::chrono::seconds NETWORK_TIMEOUT{60};
// Bytes requested per read while looking for a delimiter.
inline constexpr std::size_t FRAME_READ_SIZE = 1024;

// An awaited reply did not come in time.
class TimeoutError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

template <class Stream>
class DelimitedStream {
 public:
  explicit DelimitedStream(Stream stream, std::size_t maxFrameLength = MAX_FRAME_LENGTH)
      : stream_(std::move(stream)), buffer_(maxFrameLength) {}

  Stream& stream() { return stream_; }
  FrameBuffer& buffer() { return buffer_; }

  // Writes the frame and its delimiter; completes when all of it has been handed to the stream.
  // Serialises before returning (not a coroutine), so a temporary message never has to live in
  // a coroutine frame: g++ 12 destroys such temporaries twice.
  boost::asio::awaitable<void> send(const Json& message) {
    std::string wire = serializeFrame(message);
    wire.push_back('\0');
    return writeFrame(std::move(wire));
  }

  // The next message, or nothing at the end of the stream. Throws FrameTooLargeError,
  // nlohmann::json::parse_error (the bad frame is consumed) or the stream's error.
  boost::asio::awaitable<std::optional<Json>> recv() {
    if (reading_) throw std::logic_error("concurrent frame reads on one stream");
    ReadingGuard guard{reading_};
    for (;;) {
      if (auto frame = buffer_.takeFrame()) co_return kernel::parseBoundedJson<Json>(*frame);
      auto space = buffer_.prepare(FRAME_READ_SIZE);
      boost::system::error_code ec;
      const std::size_t n = co_await stream_.async_read_some(
          boost::asio::buffer(space.data(), space.size()),
          boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      buffer_.commit(n);
      if (ec == boost::asio::error::eof || isTruncation(ec)) co_return std::nullopt;
      if (ec) throw boost::system::system_error(ec);
    }
  }

  // recv bounded by `timeout`; throws TimeoutError on expiry.
  boost::asio::awaitable<std::optional<Json>> recvWithTimeout(
      std::chrono::steady_clock::duration timeout = NETWORK_TIMEOUT) {
    Deadline deadline(stream_.lowest_layer(), timeout);
    try {
      co_return co_await recv();
    } catch (const boost::system::system_error&) {
      if (!deadline.expired()) throw;
    }
    throw TimeoutError(
        fmt::format("Timed out waiting for response after {} seconds",
                    std::chrono::duration_cast<std::chrono::duration<double>>(timeout).count()));
  }

 private:
  boost::asio::awaitable<void> writeFrame(std::string wire) {
    co_await boost::asio::async_write(stream_, boost::asio::buffer(wire),
                                      boost::asio::use_awaitable);
  }

  struct ReadingGuard {
    bool& flag;
    explicit ReadingGuard(bool& f) : flag(f) { flag = true; }
    ~ReadingGuard() { flag = false; }
  };
  static bool isTruncation(const boost::system::error_code& ec) {
    // A peer that closes TCP without a TLS close_notify ends the stream just the same.
    return ec.category().name() == std::string_view("asio.ssl.stream") ||
           ec == boost::asio::error::connection_reset;
  }

  Stream stream_;
  FrameBuffer buffer_;
  bool reading_ = false;
};

}  // namespace qbm::tunnel
