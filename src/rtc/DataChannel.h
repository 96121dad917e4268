#pragma once
// An ordered, reliable WebRTC data channel (RFC 8831/8832) on a peer connection's SCTP
// association.
//
// Ownership: handed out as shared_ptr by PeerConnection; it borrows the association weakly, so it
// may outlive the connection (it then reports closed and refuses to send).
// Thread-safety: `send`, `close`, `bufferedAmount`, the threshold and the callback setters may be
// called from any thread. Every callback runs on the connection's event-loop thread; a callback
// may call `send`/`close` but must not destroy the PeerConnection.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qbm::rtc {

class ChannelTransport;

using Binary = std::vector<std::byte>;
// A whole message: binary bytes or a UTF-8 text.
using Message = std::variant<Binary, std::string>;

class DataChannel {
 public:
  DataChannel(std::string label, std::weak_ptr<ChannelTransport> transport);
  DataChannel(const DataChannel&) = delete;
  DataChannel& operator=(const DataChannel&) = delete;
  ~DataChannel();

  const std::string& label() const { return label_; }
  bool isOpen() const { return open_.load(); }
  bool isClosed() const { return closed_.load(); }

  // Queues one whole message. Throws RtcError when the channel is not open or the message is
  // larger than the peer's a=max-message-size (or our send buffer).
  void send(std::span<const std::byte> data);
  void send(std::string_view text);

  // Bytes handed to `send` that wait for room in the association's send buffer (association-
  // wide); the event below fires when they have all gone into it.
  std::uint64_t bufferedAmount() const;
  // `onBufferedAmountLow` fires when bufferedAmount falls to or below this (default 0).
  void setBufferedAmountLowThreshold(std::uint64_t bytes);
  std::uint64_t bufferedAmountLowThreshold() const { return lowThreshold_.load(); }

  // Largest message `send` accepts.
  std::uint64_t maxMessageSize() const;

  // Resets the stream; onClose follows once the peer has reset its side too (or at once when the
  // connection is gone).
  void close();

  void onOpen(std::function<void()> callback);
  void onClose(std::function<void()> callback);
  void onMessage(std::function<void(Message)> callback);
  void onBufferedAmountLow(std::function<void()> callback);

  // Used by the association (event-loop thread).
  void setStream(std::uint16_t streamId);
  int stream() const { return stream_.load(); }
  void deliverOpen();
  void deliverMessage(Message message);
  void deliverClosed();
  // Called after bufferedAmount changed from `before` to `after`.
  void deliverBufferedAmount(std::uint64_t before, std::uint64_t after);

 private:
  const std::string label_;
  const std::weak_ptr<ChannelTransport> transport_;
  std::atomic<int> stream_{-1};
  std::atomic<bool> open_{false};
  std::atomic<bool> closed_{false};
  std::atomic<std::uint64_t> lowThreshold_{0};

  mutable std::mutex callbackMutex_;  // guards the callbacks below
  std::function<void()> onOpen_;
  std::function<void()> onClose_;
  std::function<void(Message)> onMessage_;
  std::function<void()> onLow_;
};

}  // namespace qbm::rtc
