/*
 * Builds and opens fixed-header frames. The framer seals a chunk with AES-GCM under a nonce and
 * associated data derived from its index, then writes magic, version, index, length and tag ahead
 * of the ciphertext. The unframer parses that header, rebuilds the same nonce and data from the
 * index it reads, and opens the ciphertext. Both hold only per-transfer values and a prepared
 * cipher, so their methods are const. The appending variants shrink the caller's buffer back to
 * its old size whenever sealing or opening throws.
 */
#include "e2ee/Framer.h"

#include <string>

#include "e2ee/CryptoHelper.h"

namespace qbm::e2ee {
namespace {

// Reads `width` bytes, most significant first; bytes 00 00 01 02 with width 4 give 258.
std::uint64_t readBigEndian(const std::uint8_t* p, int width) {
  std::uint64_t v = 0;
  for (int i = 0; i < width; ++i) v = (v << 8) | p[i];
  return v;
}

void writeBigEndian(std::uint8_t* p, std::uint64_t value, int width) {
  // Byte i takes the bits starting at 8*(width-1-i), so 258 at width 4 is written as 00 00 01 02.
  for (int i = 0; i < width; ++i) p[i] = static_cast<std::uint8_t>(value >> (8 * (width - 1 - i)));
}

}  // namespace

void E2EEFramerBase::checkHeader(std::span<const std::uint8_t> header) {
  // Only magic and version are checked here; the length field is compared with the available bytes
  // by the caller.
  if (header[0] != MAGIC[0] || header[1] != MAGIC[1]) {
    throw E2EEError("Invalid magic bytes: " + toHex(header.first(2)));
  }
  if (header[2] != VERSION) throw E2EEError("Invalid version: " + std::to_string(header[2]));
}

std::uint32_t E2EEFramerBase::readLength(std::span<const std::uint8_t> header) {
  // The length field sits at bytes 11 to 14, after the 3-byte prefix and the 8-byte index.
  return static_cast<std::uint32_t>(readBigEndian(header.data() + LENGTH_OFFSET, 4));
}

E2EEFramer::E2EEFramer(ByteView contentKey, ByteView nonceBase, std::uint64_t chunkSize,
                       std::string filename, std::uint64_t filesize)
    : nonceBase_(nonceBase.toBytes()),
      chunkSize_(chunkSize),
      filename_(std::move(filename)),
      filesize_(filesize),
      cipher_(contentKey) {}

Bytes E2EEFramer::packFrame(std::uint64_t chunkIndex, ByteView plaintext) const {
  Bytes out;
  packFrameInto(chunkIndex, plaintext, out);
  return out;
}

void E2EEFramer::packFrameInto(std::uint64_t chunkIndex, ByteView plaintext, Bytes& out) const {
  // This check comes before the resize, so an oversized chunk leaves `out` untouched; the length
  // field has only four bytes.
  if (plaintext.size() > 0xFFFFFFFFull) throw E2EEError("Chunk too large for a frame");
  const std::size_t start = out.size();
  out.resize(start + HEADER_SIZE + plaintext.size());
  try {
    // The frame is written straight into the grown tail. On any throw the tail is cut off again,
    // so `out` keeps only what it held before.
    packFrameTo(chunkIndex, plaintext, std::span(out).subspan(start));
  } catch (...) {
    out.resize(start);
    throw;
  }
}

void E2EEFramer::packFrameTo(std::uint64_t chunkIndex, ByteView plaintext,
                             std::span<std::uint8_t> out) const {
  // The check is repeated because callers can pass their own span and never go through
  // packFrameInto.
  if (plaintext.size() > 0xFFFFFFFFull) throw E2EEError("Chunk too large for a frame");
  if (out.size() != HEADER_SIZE + plaintext.size()) {
    throw E2EEError("Frame buffer of " + std::to_string(out.size()) + " bytes for a chunk of " +
                    std::to_string(plaintext.size()));
  }
  // Nonce and associated data are both derived from the index written into the header, so a frame
  // whose index is altered no longer authenticates.
  const Nonce nonce = CryptoHelper::buildNonce(nonceBase_, chunkIndex);
  const Bytes aad = CryptoHelper::buildAAD(filename_, filesize_, chunkIndex, false);
  std::uint8_t* frame = out.data();
  // Header layout: bytes 0-1 magic, 2 version, 3-10 index, 11-14 length, 15-30 tag, which makes 31
  // bytes in all.
  frame[0] = MAGIC[0];
  frame[1] = MAGIC[1];
  frame[2] = VERSION;
  writeBigEndian(frame + INDEX_OFFSET, chunkIndex, 8);
  writeBigEndian(frame + LENGTH_OFFSET, plaintext.size(), 4);
  // The ciphertext goes after the header and the tag into its 16-byte slot, both directly in the
  // caller's span.
  cipher_.seal(std::span<const std::uint8_t>(nonce), aad, plaintext.span(),
               std::span(frame + HEADER_SIZE, plaintext.size()),
               std::span(frame + TAG_OFFSET, TAG_LENGTH));
}

E2EEUnframer::E2EEUnframer(ByteView contentKey, ByteView nonceBase, std::string filename,
                           std::uint64_t filesize)
    : nonceBase_(nonceBase.toBytes()),
      filename_(std::move(filename)),
      filesize_(filesize),
      cipher_(contentKey) {}

std::pair<std::uint64_t, Bytes> E2EEUnframer::unpackFrame(ByteView frame) const {
  std::pair<std::uint64_t, Bytes> result;
  // The index is written through the out pointer straight into the pair's first member.
  unpackFrameInto(frame, result.second, &result.first);
  return result;
}

std::size_t E2EEUnframer::unpackFrameInto(ByteView frame, Bytes& out,
                                          std::uint64_t* chunkIndex) const {
  if (frame.size() < HEADER_SIZE) {
    throw E2EEError("Frame too short: " + std::to_string(frame.size()) + " < " +
                    std::to_string(HEADER_SIZE));
  }
  const std::span<const std::uint8_t> bytes = frame.span();
  checkHeader(bytes);
  // The index comes from the frame itself, not from any expected sequence, and it drives the nonce
  // and associated data below.
  const std::uint64_t index = readBigEndian(bytes.data() + INDEX_OFFSET, 8);
  const std::size_t length = readLength(bytes);
  const std::size_t total = HEADER_SIZE + length;
  // A length field larger than the bytes at hand is rejected before `out` is grown. A header
  // announcing 100 bytes needs a frame of at least 131.
  if (frame.size() < total) {
    throw E2EEError("Frame incomplete: expected " + std::to_string(total) + ", got " +
                    std::to_string(frame.size()));
  }
  const Nonce nonce = CryptoHelper::buildNonce(nonceBase_, index);
  const Bytes aad = CryptoHelper::buildAAD(filename_, filesize_, index, false);
  const std::size_t start = out.size();
  out.resize(start + length);
  try {
    cipher_.open(std::span<const std::uint8_t>(nonce), aad, bytes.subspan(HEADER_SIZE, length),
                 ByteView(bytes.subspan(TAG_OFFSET, TAG_LENGTH)),
                 std::span(out.data() + start, length));
  } catch (...) {
    out.resize(start);
    throw;
  }
  if (chunkIndex != nullptr) *chunkIndex = index;
  // Returning the consumed size lets a caller step through a buffer that holds several frames back
  // to back.
  return total;
}

}  // namespace qbm::e2ee
