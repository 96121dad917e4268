/*
 * Keeps received bytes in one vector after a consumed prefix: prepare appends writable space,
 * commit trims it to what the read filled, and takeFrame cuts frames at zero bytes, remembering
 * how far it already searched so a frame arriving over many reads is scanned once. The consumed
 * prefix is dropped when all of it was consumed or it passes 4096 bytes.
 */
#include "tunnel/FrameBuffer.h"

#include <fmt/format.h>

#include <algorithm>

namespace qbm::tunnel {

FrameTooLargeError::FrameTooLargeError(std::size_t length)
    : std::runtime_error(fmt::format("Frame exceeded MAX_FRAME_LENGTH: {}", length)) {}

std::span<std::uint8_t> FrameBuffer::prepare(std::size_t n) {
  if (begin_ == data_.size()) {
    data_.clear();
    begin_ = 0;
  } else if (begin_ > 4096) {
    data_.erase(data_.begin(), data_.begin() + static_cast<std::ptrdiff_t>(begin_));
    begin_ = 0;
  }
  const std::size_t old = data_.size();
  data_.resize(old + n);
  prepared_ = n;
  return {data_.data() + old, n};
}

void FrameBuffer::commit(std::size_t n) {
  // Shrinks by the unfilled part: with 10 bytes held, prepare(1024) makes 1034, and commit(100)
  // resizes to 1034 - 924 = 110; a count above the prepared size is clamped.
  data_.resize(data_.size() - (prepared_ - std::min(n, prepared_)));
  prepared_ = 0;
}

std::optional<std::string> FrameBuffer::takeFrame() {
  const auto first = data_.begin() + static_cast<std::ptrdiff_t>(begin_ + scanned_);
  const auto zero = std::find(first, data_.end(), std::uint8_t{0});
  if (zero == data_.end()) {
    scanned_ = size();
    if (scanned_ > maxFrameLength_) {
      const std::size_t length = scanned_;
      data_.clear();
      begin_ = scanned_ = 0;
      throw FrameTooLargeError(length);
    }
    return std::nullopt;
  }
  const auto start = data_.begin() + static_cast<std::ptrdiff_t>(begin_);
  const auto length = static_cast<std::size_t>(zero - start);
  begin_ += length + 1;
  scanned_ = 0;
  if (length > maxFrameLength_) throw FrameTooLargeError(length);
  return std::string(start, zero);
}

std::vector<std::uint8_t> FrameBuffer::takeRemaining() {
  std::vector<std::uint8_t> rest(data_.begin() + static_cast<std::ptrdiff_t>(begin_), data_.end());
  data_.clear();
  begin_ = scanned_ = 0;
  return rest;
}

}  // namespace qbm::tunnel
