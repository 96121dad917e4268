/*
 * Implements the stream processors; the base class's returning forms wrap the Into forms with a
 * fresh buffer, and its default flush adds nothing. WebRTCStreamEncryptor checks each piece
 * against the chunk grid and frames it under the running chunk index. WebRTCStreamDecryptor keeps
 * at most one partial frame in buffer_ and opens whole frames straight from the input.
 * HTTPStreamDecryptor cuts the body into chunkSize pieces and opens each with its index's tag,
 * fetching tags in batches with at most one fetch running ahead on another thread. Indices advance
 * only after a piece is sealed or opened, so an exception leaves them at the failing piece.
 */
#include "e2ee/WebRTCStreamHandler.h"

#include <algorithm>
#include <chrono>

#include "e2ee/E2EEConstants.h"
#include "kernel/Logging.h"

namespace qbm::e2ee {

Bytes WebRTCStreamHandler::processChunk(ByteView data) {
  Bytes out;
  processChunkInto(data, out);
  return out;
}

Bytes WebRTCStreamHandler::flush() {
  Bytes out;
  flushInto(out);
  return out;
}

// A processor that never buffers has nothing left at the end of the stream.
void WebRTCStreamHandler::flushInto(Bytes& /*out*/) {}

WebRTCStreamEncryptor::WebRTCStreamEncryptor(ByteView contentKey, ByteView nonceBase,
                                             std::uint64_t chunkSize, std::string filename,
                                             std::uint64_t filesize, std::uint64_t startChunkIndex)
    : framer_(contentKey, nonceBase, chunkSize, std::move(filename), filesize),
      chunkSize_(chunkSize),
      filesize_(filesize),
      nextIndex_(startChunkIndex) {}

void WebRTCStreamEncryptor::checkPiece(std::size_t size) const {
  const bool wholeChunk = size == chunkSize_;
  // A short piece passes only if it is non-empty and ends exactly at the item's end. Example:
  // chunk size 100 and size 250 accept 50 bytes at index 2 (200 + 50 = 250) but refuse 40 bytes
  // there. An empty piece is refused even when the size is a multiple of the chunk size.
  const bool lastChunk =
      nextIndex_ * chunkSize_ + size == filesize_ && size < chunkSize_ && size != 0;
  if (!wholeChunk && !lastChunk) {
    throw E2EEError("Refusing to seal " + std::to_string(size) + " bytes as chunk " +
                    std::to_string(nextIndex_) + " (chunk size " + std::to_string(chunkSize_) +
                    ", item size " + std::to_string(filesize_) + ")");
  }
}

void WebRTCStreamEncryptor::processChunkInto(ByteView data, Bytes& out) {
  checkPiece(data.size());
  framer_.packFrameInto(nextIndex_, data, out);
  // Reached only if framing did not throw, so a failed piece does not consume its index.
  ++nextIndex_;
}

void WebRTCStreamEncryptor::processChunkTo(ByteView data, std::span<std::uint8_t> frame) {
  checkPiece(data.size());
  framer_.packFrameTo(nextIndex_, data, frame);
  ++nextIndex_;
}

WebRTCStreamDecryptor::WebRTCStreamDecryptor(ByteView contentKey, ByteView nonceBase,
                                             std::string filename, std::uint64_t filesize)
    : unframer_(contentKey, nonceBase, std::move(filename), filesize) {}

std::size_t WebRTCStreamDecryptor::openFrames(std::span<const std::uint8_t> bytes,
                                              Bytes& out) const {
  std::size_t consumed = 0;
  // Each pass needs a whole header; readLength gives the body length the header claims.
  while (bytes.size() - consumed >= E2EEFramerBase::HEADER_SIZE) {
    const auto rest = bytes.subspan(consumed);
    const std::size_t total = E2EEFramerBase::HEADER_SIZE + E2EEFramerBase::readLength(rest);
    // The frame runs past the end of `bytes`; its bytes are left unconsumed for the caller to
    // buffer.
    if (rest.size() < total) {
      // A bad header fails now rather than after buffering the length it claims.
      E2EEFramerBase::checkHeader(rest);
      break;
    }
    consumed += unframer_.unpackFrameInto(rest.first(total), out);
  }
  return consumed;
}

void WebRTCStreamDecryptor::processChunkInto(ByteView data, Bytes& out) {
  std::span<const std::uint8_t> input = data.span();
  if (!buffer_.empty()) {
    // Complete the buffered frame from the front of the input, then continue on the input itself
    // so large messages are not copied through the buffer.
    std::size_t need = E2EEFramerBase::HEADER_SIZE;
    // The header was completed in an earlier call, so only the body remains to gather.
    if (buffer_.size() >= E2EEFramerBase::HEADER_SIZE) {
      need += E2EEFramerBase::readLength(buffer_);
    } else {
      // Take just enough to finish the header. Example: with 3 header bytes buffered, HEADER_SIZE
      // - 3 bytes are taken.
      const std::size_t take = std::min(input.size(), need - buffer_.size());
      buffer_.insert(buffer_.end(), input.begin(), input.begin() + static_cast<long>(take));
      input = input.subspan(take);
      // The message ended inside the header; all of it is buffered and the next call continues.
      if (buffer_.size() < E2EEFramerBase::HEADER_SIZE) return;
      need += E2EEFramerBase::readLength(buffer_);
    }
    // The header is validated before any body bytes are gathered into the buffer.
    E2EEFramerBase::checkHeader(buffer_);
    const std::size_t take = std::min(input.size(), need - buffer_.size());
    buffer_.insert(buffer_.end(), input.begin(), input.begin() + static_cast<long>(take));
    input = input.subspan(take);
    // The input ran out inside the body and everything was buffered.
    if (buffer_.size() < need) return;
    unframer_.unpackFrameInto(buffer_, out);
    buffer_.clear();
  }
  const std::size_t consumed = openFrames(input, out);
  // The unconsumed tail is at most one incomplete frame, possibly empty, which keeps buffer_'s
  // bound.
  buffer_.assign(input.begin() + static_cast<long>(consumed), input.end());
}

void WebRTCStreamDecryptor::flushInto(Bytes& out) {
  // An empty buffer means the stream ended on a frame boundary.
  if (buffer_.empty()) return;
  const std::size_t remaining = buffer_.size();
  if (remaining < E2EEFramerBase::HEADER_SIZE) {
    throw E2EEError("Incomplete frame at end-of-stream: " + std::to_string(remaining) +
                    " bytes remaining (minimum " + std::to_string(E2EEFramerBase::HEADER_SIZE) +
                    " bytes required for header). Data may be truncated or corrupted.");
  }
  const std::size_t expected = E2EEFramerBase::HEADER_SIZE + E2EEFramerBase::readLength(buffer_);
  if (remaining < expected) {
    throw E2EEError("Incomplete frame at end-of-stream: " + std::to_string(remaining) +
                    " bytes remaining, expected " + std::to_string(expected) +
                    " bytes for complete frame. Data may be truncated or corrupted.");
  }
  // Whole frames are normally opened as they arrive; any left here are opened now.
  kernel::getLogger("E2EE")->warn("Opening {} buffered bytes of complete frames at end-of-stream",
                                  remaining);
  const std::size_t consumed = openFrames(buffer_, out);
  buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<long>(consumed));
  // The buffer is cleared before throwing, so a second flush does not report the same bytes again.
  if (!buffer_.empty()) {
    const std::size_t left = buffer_.size();
    buffer_.clear();
    throw E2EEError("Incomplete frame at end-of-stream: " + std::to_string(left) +
                    " bytes remaining. Data may be truncated or corrupted.");
  }
}

HTTPStreamDecryptor::HTTPStreamDecryptor(ByteView contentKey, ByteView nonceBase,
                                         std::string filename, std::uint64_t filesize,
                                         std::uint64_t chunkSize, std::uint64_t startChunkIndex,
                                         TagFetcher fetcher, std::map<std::uint64_t, Bytes> tags)
    : decryptor_(contentKey, nonceBase, std::move(filename), filesize),
      chunkSize_(chunkSize),
      chunkIndex_(startChunkIndex),
      chunkCount_(chunkSize == 0 ? 0 : (filesize + chunkSize - 1) / chunkSize),
      fetcher_(std::move(fetcher)),
      tags_(std::move(tags)) {
  if (chunkSize_ == 0) throw E2EEError("Invalid chunk size: 0");
}

void HTTPStreamDecryptor::takeTags(const std::vector<TagEntry>& entries) {
  for (const TagEntry& entry : entries) {
    // Entries for chunks already opened, or past the last chunk, are dropped. A repeated index
    // replaces the tag held for it.
    if (entry.chunkIndex >= chunkIndex_ && entry.chunkIndex < chunkCount_) {
      tags_[entry.chunkIndex] = base64Decode(entry.tag);
    }
  }
  // The next fetch is due once half of the held span is used. Example: at index 10 with tags up to
  // 29, held is 20 and prefetchAt_ becomes 20.
  const std::uint64_t held = tags_.empty() ? 0 : tags_.rbegin()->first + 1 - chunkIndex_;
  prefetchAt_ = chunkIndex_ + held / 2;
}

void HTTPStreamDecryptor::collectPrefetch(bool wait) {
  if (!prefetch_.valid()) return;
  // Without `wait`, a batch still in flight is left for a later call. get() empties the future, so
  // each fetch is collected once.
  if (!wait && prefetch_.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return;
  std::vector<TagEntry> entries;
  try {
    entries = prefetch_.get();
  } catch (const std::exception& e) {
    kernel::getLogger("E2EE")->debug("Fetching tags ahead failed: {}", e.what());
  }
  // Also runs after a failed fetch, with no entries, so prefetchAt_ is still recomputed from the
  // tags held.
  takeTags(entries);
}

void HTTPStreamDecryptor::prefetchIfDue() {
  if (!fetcher_ || prefetch_.valid() || chunkIndex_ < prefetchAt_) return;
  // The batch starts after the highest tag held, or at the current chunk when none is held.
  const std::uint64_t next = tags_.empty() ? chunkIndex_ : tags_.rbegin()->first + 1;
  // Every remaining tag is already held, so no fetch is started.
  if (next >= chunkCount_) return;
  // The lambda holds its own copy of the fetcher, taken on this thread before the task starts.
  prefetch_ = std::async(std::launch::async,
                         [fetcher = fetcher_, next] { return fetcher(next, TAG_FETCH_BATCH); });
}

const Bytes& HTTPStreamDecryptor::tagFor(std::uint64_t index, bool finalChunk) {
  auto it = tags_.find(index);
  if (it == tags_.end() && fetcher_) {
    // Waiting for the fetch ahead may deliver the tag. It also keeps the synchronous fetch below
    // from running while another fetch is in flight.
    collectPrefetch(true);
    it = tags_.find(index);
  }
  if (it == tags_.end() && fetcher_) {
    // A failing synchronous fetch propagates to the caller, unlike a failed fetch ahead.
    takeTags(fetcher_(index, TAG_FETCH_BATCH));
    it = tags_.find(index);
  }
  if (it == tags_.end()) {
    throw E2EEError((finalChunk ? "Missing tag for final chunk " : "Missing tag for chunk ") +
                    std::to_string(index));
  }
  return it->second;
}

void HTTPStreamDecryptor::openChunk(std::span<const std::uint8_t> ciphertext, bool finalChunk,
                                    Bytes& out) {
  const Bytes& tag = tagFor(chunkIndex_, finalChunk);
  decryptor_.decryptChunkInto(chunkIndex_, ciphertext, tag, out);
  tags_.erase(chunkIndex_);  // each index is opened once; keeps the map at one batch
  ++chunkIndex_;
  // No fetch is started after the final chunk; flushInto has already collected any in flight.
  if (finalChunk) return;
  collectPrefetch(false);
  prefetchIfDue();
}

void HTTPStreamDecryptor::processChunkInto(ByteView data, Bytes& out) {
  std::span<const std::uint8_t> input = data.span();
  if (!buffer_.empty()) {
    // The buffered remainder of a chunk is completed from the front of the input first.
    const std::size_t take = std::min<std::size_t>(input.size(), chunkSize_ - buffer_.size());
    buffer_.insert(buffer_.end(), input.begin(), input.begin() + static_cast<long>(take));
    input = input.subspan(take);
    if (buffer_.size() < chunkSize_) return;
    openChunk(buffer_, false, out);
    buffer_.clear();
  }
  // Whole chunks are opened directly from the input without copying.
  while (input.size() >= chunkSize_) {
    openChunk(input.first(chunkSize_), false, out);
    input = input.subspan(chunkSize_);
  }
  // What is left is shorter than a chunk and waits for more input or for flush.
  buffer_.assign(input.begin(), input.end());
}

void HTTPStreamDecryptor::flushInto(Bytes& out) {
  collectPrefetch(true);  // the body has ended: no fetch outlives it
  if (buffer_.empty()) return;
  // Only a short tail reaches this point, and it is opened as the final chunk.
  openChunk(buffer_, true, out);
  buffer_.clear();
}

}  // namespace qbm::e2ee
