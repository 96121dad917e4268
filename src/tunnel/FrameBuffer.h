#pragma once
// The receive buffer of a framed stream: bytes read but not yet consumed, split at zero bytes.
//
// Owns its bytes. Not thread-safe; one reader at a time.

#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "tunnel/Messages.h"

namespace qbm::tunnel {

// A received frame longer than the limit, or a buffer that outgrew it without a delimiter.
class FrameTooLargeError : public std::runtime_error {
 public:
  explicit FrameTooLargeError(std::size_t length);
};

class FrameBuffer {
 public:
  explicit FrameBuffer(std::size_t maxFrameLength = MAX_FRAME_LENGTH)
      : maxFrameLength_(maxFrameLength) {}

  // Space for `n` more bytes; call `commit` with how many were filled.
  std::span<std::uint8_t> prepare(std::size_t n);
  void commit(std::size_t n);

  // The next complete frame (delimiter removed), or nothing when none is buffered yet. An
  // oversize frame is consumed with its delimiter and reported; buffered bytes beyond the limit
  // without any delimiter are dropped and reported, since no valid frame can start there.
  std::optional<std::string> takeFrame();

  // Hands over every buffered byte (used when a connection switches from frames to raw bytes).
  std::vector<std::uint8_t> takeRemaining();
  std::size_t size() const { return data_.size() - begin_; }

 private:
  std::size_t maxFrameLength_;
  std::vector<std::uint8_t> data_;
  std::size_t begin_ = 0;     // first unconsumed byte
  std::size_t scanned_ = 0;   // bytes after begin_ known to hold no delimiter
  std::size_t prepared_ = 0;  // size of the last prepare()
};

}  // namespace qbm::tunnel
