#pragma once
// One direction of a spliced connection: the byte-copy loop shared by the tunnel client (visitor
// data between the tunnel and the local service) and the relay (between a visitor and the
// tunnel's data connection). What to do when a direction ends (half-close, close both, log)
// stays with the caller.
//
// Header-only, for the relay's stream types as well. Runs on the one strand (or thread) that
// drives both streams of the pair.

#include <openssl/ssl.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <vector>

#include "tunnel/Deadline.h"

namespace qbm::tunnel {

// The clean end of a source: a TCP FIN, or a TLS peer that closed without close_notify.
inline bool isEndOfStream(const boost::system::error_code& ec) {
  return ec == boost::asio::error::eof || ec == boost::asio::ssl::error::stream_truncated;
}

// The two streams of one direction and the state it shares with the other direction. Held by
// pointer: the caller keeps the connection (and so these) alive until the copy ends.
template <class Source, class Destination>
struct SpliceDirection {
  Source* source = nullptr;
  Destination* destination = nullptr;
  // Set to the time of every read that brought bytes (the idle watchdog reads it).
  std::chrono::steady_clock::time_point* lastActivity = nullptr;
  // When set, checked before every read: the other side asked this direction to end.
  const bool* stopping = nullptr;
  std::size_t bufferSize = 64 * 1024;
  // Longest a write may make no progress; a stall gives WriteFailed with timed_out.
  std::chrono::steady_clock::duration stallLimit{};
};

// Whether a read of `source` can go on without waiting for the network: a TLS stream whose
// library holds decrypted bytes, or whose socket has received at least a whole record of the
// largest size (so the read cannot stall on a small record that carries no data, such as a key
// update, while bytes already read wait to be passed on). A TLS read returns at most one 16 KiB
// record; reading on while more is ready lets one write carry several. A plain socket's read
// already takes all that is ready.
template <class Source>
bool moreReady(Source& source) {
  if constexpr (requires {
                  { source.native_handle() } -> std::convertible_to<SSL*>;
                }) {
    constexpr std::size_t kLargestRecord = 5 + 16384 + 256;  // header, data, TLS 1.3 expansion
    boost::system::error_code ignored;
    return SSL_pending(source.native_handle()) > 0 ||
           source.lowest_layer().available(ignored) >= kLargestRecord;
  } else {
    return false;
  }
}

struct SpliceEnd {
  enum class Kind {
    SourceEnded,  // end of stream (`error` says which kind)
    Stopped,      // `stopping` was set
    ReadFailed,
    WriteFailed,  // `error` is timed_out for a destination that stopped reading
  };
  Kind kind;
  boost::system::error_code error;
};

// Writes `pending` (bytes read from the source along with its framing), then copies until the
// source ends or fails, a write fails, or `stopping` is set.
template <class Source, class Destination>
boost::asio::awaitable<SpliceEnd> spliceOneWay(SpliceDirection<Source, Destination> direction,
                                               std::vector<std::uint8_t> pending) {
  namespace asio = boost::asio;
  Destination& destination = *direction.destination;
  if (!pending.empty()) {
    const auto writeError = co_await writeWithStallLimit(
        destination, destination.lowest_layer(), asio::buffer(pending), direction.stallLimit);
    if (writeError) co_return SpliceEnd{SpliceEnd::Kind::WriteFailed, writeError};
  }
  std::vector<std::uint8_t> buffer(direction.bufferSize);
  for (;;) {
    if (direction.stopping != nullptr && *direction.stopping) {
      co_return SpliceEnd{SpliceEnd::Kind::Stopped, {}};
    }
    boost::system::error_code ec;
    std::size_t n = co_await direction.source->async_read_some(
        asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
    while (!ec && n > 0 && n < buffer.size() && moreReady(*direction.source)) {
      n += co_await direction.source->async_read_some(
          asio::buffer(buffer.data() + n, buffer.size() - n),
          asio::redirect_error(asio::use_awaitable, ec));
    }
    if (n > 0) {
      *direction.lastActivity = std::chrono::steady_clock::now();
      const auto writeError =
          co_await writeWithStallLimit(destination, destination.lowest_layer(),
                                       asio::buffer(buffer.data(), n), direction.stallLimit);
      if (writeError) co_return SpliceEnd{SpliceEnd::Kind::WriteFailed, writeError};
    }
    if (ec) {
      co_return SpliceEnd{
          isEndOfStream(ec) ? SpliceEnd::Kind::SourceEnded : SpliceEnd::Kind::ReadFailed, ec};
    }
  }
}

}  // namespace qbm::tunnel
