#pragma once
// What a DataChannel needs of the association under it. The association lives in the WebRTC
// stack's module; channels are used from the program, so they reach it only through this.

#include <cstddef>
#include <cstdint>
#include <span>

namespace qbm::rtc {

class ChannelTransport {
 public:
  virtual ~ChannelTransport() = default;
  // Any thread. Throws RtcError when not connected or the message is too large.
  virtual void send(int streamId, std::uint32_t ppid, std::span<const std::byte> payload) = 0;
  virtual std::uint64_t bufferedAmount() const = 0;
  virtual std::uint64_t maxMessageSize() const = 0;
  virtual void resetStream(int streamId) = 0;
};

}  // namespace qbm::rtc
