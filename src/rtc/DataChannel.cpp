/*
 * Passes outgoing messages to the weakly held ChannelTransport, tagged as binary or text, and
 * turns association events into user callbacks. `open_` and `closed_` form a one-way lifecycle.
 * `deliverOpen` opens at most once, and `deliverClosed` closes at most once and clears `open_`.
 * After that no open or message reaches the user. Each delivery copies its callback under
 * `callbackMutex_` and calls it after releasing the lock, so a callback can call `send`, `close`
 * or a setter without deadlocking.
 */
#include "rtc/DataChannel.h"

#include "rtc/Errors.h"
#include "rtc/ChannelTransport.h"

namespace qbm::rtc {
namespace {
// These are the payload protocol identifiers RFC 8831 assigns to WebRTC string and binary
// messages; the peer uses them to tell text from bytes.
constexpr std::uint32_t PPID_STRING = 51;
constexpr std::uint32_t PPID_BINARY = 53;
}  // namespace

DataChannel::DataChannel(std::string label, std::weak_ptr<ChannelTransport> transport)
    : label_(std::move(label)), transport_(std::move(transport)) {}

DataChannel::~DataChannel() = default;

void DataChannel::send(std::span<const std::byte> data) {
  // The association is locked for the length of the call only; once the connection is gone the
  // lock fails and the send throws.
  auto transport = transport_.lock();
  if (!transport || !open_.load() || closed_.load()) throw RtcError("Data channel is not open");
  transport->send(stream_.load(), PPID_BINARY, data);
}

void DataChannel::send(std::string_view text) {
  auto transport = transport_.lock();
  if (!transport || !open_.load() || closed_.load()) throw RtcError("Data channel is not open");
  transport->send(stream_.load(), PPID_STRING,
                  std::span(reinterpret_cast<const std::byte*>(text.data()), text.size()));
}

std::uint64_t DataChannel::bufferedAmount() const {
  auto transport = transport_.lock();
  // Reports 0 once closed or once the connection is gone, so a caller waiting for the buffer to
  // drain does not wait forever.
  return transport && !closed_.load() ? transport->bufferedAmount() : 0;
}

void DataChannel::setBufferedAmountLowThreshold(std::uint64_t bytes) { lowThreshold_.store(bytes); }

std::uint64_t DataChannel::maxMessageSize() const {
  auto transport = transport_.lock();
  return transport ? transport->maxMessageSize() : 0;
}

void DataChannel::close() {
  if (closed_.load()) return;
  auto transport = transport_.lock();
  // A stream reset is asked for only on an open channel with an assigned stream; otherwise onClose
  // fires at once, on the calling thread.
  if (transport && stream_.load() >= 0 && open_.load()) {
    transport->resetStream(stream_.load());
  } else {
    deliverClosed();
  }
}

void DataChannel::onOpen(std::function<void()> callback) {
  std::lock_guard lock(callbackMutex_);
  onOpen_ = std::move(callback);
}

void DataChannel::onClose(std::function<void()> callback) {
  std::lock_guard lock(callbackMutex_);
  onClose_ = std::move(callback);
}

void DataChannel::onMessage(std::function<void(Message)> callback) {
  std::lock_guard lock(callbackMutex_);
  onMessage_ = std::move(callback);
}

void DataChannel::onBufferedAmountLow(std::function<void()> callback) {
  std::lock_guard lock(callbackMutex_);
  onLow_ = std::move(callback);
}

void DataChannel::setStream(std::uint16_t streamId) { stream_.store(streamId); }

void DataChannel::deliverOpen() {
  // The exchange delivers onOpen only once, and the closed check stops a late open event from
  // reviving a closed channel.
  if (closed_.load() || open_.exchange(true)) return;
  std::function<void()> cb;
  {
    std::lock_guard lock(callbackMutex_);
    cb = onOpen_;
  }
  if (cb) cb();
}

void DataChannel::deliverMessage(Message message) {
  if (closed_.load()) return;
  std::function<void(Message)> cb;
  {
    std::lock_guard lock(callbackMutex_);
    cb = onMessage_;
  }
  if (cb) cb(std::move(message));
}

void DataChannel::deliverClosed() {
  // `open_` is cleared before the exchange, so `send` refuses from this point even when this is a
  // repeated close.
  open_.store(false);
  if (closed_.exchange(true)) return;
  std::function<void()> cb;
  {
    std::lock_guard lock(callbackMutex_);
    cb = onClose_;
  }
  if (cb) cb();
}

void DataChannel::deliverBufferedAmount(std::uint64_t before, std::uint64_t after) {
  std::uint64_t threshold = lowThreshold_.load();
  // Fires only when the amount crosses the threshold. With a threshold of 1000, going from 1500 to
  // 800 fires; going from 900 to 0 does not, because it was already at or below.
  if (!open_.load() || !(before > threshold && after <= threshold)) return;
  std::function<void()> cb;
  {
    std::lock_guard lock(callbackMutex_);
    cb = onLow_;
  }
  if (cb) cb();
}

}  // namespace qbm::rtc
