#pragma once
// TLV frames of the WebRTC form: each sealed chunk carries its index, length and tag in front of
// the ciphertext. Layout (big-endian): magic FF 4C | version 1 | index u64 | length u32 |
// tag[16] | ciphertext[length]. Frames use the text form of the associated data.
//
// Each framer owns its key copy and a prepared cipher. Thread-safety: one transfer, one thread.

#include <cstdint>
#include <span>
#include <string>
#include <utility>

#include "e2ee/AesGcm.h"
#include "e2ee/Bytes.h"

namespace qbm::e2ee {

class E2EEFramerBase {
 public:
  static constexpr std::uint8_t MAGIC[2] = {0xFF, 0x4C};
  static constexpr std::uint8_t VERSION = 1;
  static constexpr std::size_t TAG_LENGTH = 16;
  static constexpr std::size_t HEADER_SIZE = 31;
  static constexpr std::size_t INDEX_OFFSET = 3;
  static constexpr std::size_t LENGTH_OFFSET = 11;
  static constexpr std::size_t TAG_OFFSET = 15;

  // Raises E2EEError for a header with the wrong magic or version; `header` holds ≥ HEADER_SIZE.
  static void checkHeader(std::span<const std::uint8_t> header);
  // The ciphertext length field of a header of ≥ HEADER_SIZE bytes.
  static std::uint32_t readLength(std::span<const std::uint8_t> header);
};

class E2EEFramer : public E2EEFramerBase {
 public:
  E2EEFramer(ByteView contentKey, ByteView nonceBase, std::uint64_t chunkSize, std::string filename,
             std::uint64_t filesize);

  Bytes packFrame(std::uint64_t chunkIndex, ByteView plaintext) const;
  // Appends the frame to `out` (lets a caller reuse one buffer per transfer).
  void packFrameInto(std::uint64_t chunkIndex, ByteView plaintext, Bytes& out) const;
  // Writes the frame into `frame`, which must be exactly HEADER_SIZE + plaintext.size() long
  // (a caller's reused buffer, not initialised first).
  void packFrameTo(std::uint64_t chunkIndex, ByteView plaintext, std::span<std::uint8_t> frame) const;

  std::uint64_t chunkSize() const { return chunkSize_; }

 private:
  Bytes nonceBase_;
  std::uint64_t chunkSize_;
  std::string filename_;
  std::uint64_t filesize_;
  AesGcm cipher_;
};

class E2EEUnframer : public E2EEFramerBase {
 public:
  E2EEUnframer(ByteView contentKey, ByteView nonceBase, std::string filename,
               std::uint64_t filesize);

  // Opens the frame at the start of `frame`; bytes after it are ignored. Raises E2EEError for a
  // malformed frame and CryptoError when it does not authenticate.
  std::pair<std::uint64_t, Bytes> unpackFrame(ByteView frame) const;
  // Appends the plaintext to `out`; returns the frame's total length. On any failure `out` is
  // left as it was.
  std::size_t unpackFrameInto(ByteView frame, Bytes& out,
                              std::uint64_t* chunkIndex = nullptr) const;

 private:
  Bytes nonceBase_;
  std::string filename_;
  std::uint64_t filesize_;
  AesGcm cipher_;
};

}  // namespace qbm::e2ee
