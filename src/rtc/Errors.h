#pragma once
// Failures of the WebRTC stack.

#include "kernel/Errors.h"

namespace qbm::rtc {

// A failure of a peer connection or data channel (closed channel, oversized message, ...).
class RtcError : public QbmError {
 public:
  using QbmError::QbmError;
};

// A session description or candidate line that cannot be understood.
class SdpError : public RtcError {
 public:
  using RtcError::RtcError;
};

}  // namespace qbm::rtc
