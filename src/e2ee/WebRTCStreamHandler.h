#pragma once
// Stream processors: each turns the bytes of one transfer, as they arrive, into the bytes to pass
// on. WebRTCStreamEncryptor makes one frame per plaintext chunk; WebRTCStreamDecryptor reassembles
// frames from data-channel messages of any size; HTTPStreamDecryptor cuts a bare-ciphertext HTTP
// body at chunk boundaries and opens each chunk with its tag.
//
// Each processor owns its keys, prepared cipher and buffer. Thread-safety: one transfer, one
// thread (HTTPStreamDecryptor's tag fetcher may also run on a thread of its own, one call at a
// time). A processor never returns plaintext of a frame or chunk that did not authenticate.

#include <cstdint>
#include <future>
#include <map>
#include <span>
#include <string>

#include "e2ee/Bytes.h"
#include "e2ee/Framer.h"
#include "e2ee/StreamEncryptor.h"
#include "e2ee/TagStore.h"

namespace qbm::e2ee {

class WebRTCStreamHandler {
 public:
  virtual ~WebRTCStreamHandler() = default;

  // Output for `data` (possibly empty).
  Bytes processChunk(ByteView data);
  // What remains at the end of the stream.
  Bytes flush();

  // Appends the output for `data` to `out`, so a caller can reuse one buffer per transfer.
  virtual void processChunkInto(ByteView data, Bytes& out) = 0;
  virtual void flushInto(Bytes& out);
};

class WebRTCStreamEncryptor final : public WebRTCStreamHandler {
 public:
  // A transfer that starts at byte startChunkIndex * chunkSize of the item: frame k carries chunk
  // startChunkIndex + k, the index whose nonce every other transfer of the item (HTTP bodies
  // included) seals that same chunk with.
  WebRTCStreamEncryptor(ByteView contentKey, ByteView nonceBase, std::uint64_t chunkSize,
                        std::string filename, std::uint64_t filesize,
                        std::uint64_t startChunkIndex = 0);
  // Each piece must be a whole chunk or the item's last one: sealing anything else under a
  // chunk's nonce would put two plaintexts (or two tags) under one nonce. Raises E2EEError.
  void processChunkInto(ByteView data, Bytes& out) override;
  // The same frame written into `frame`, exactly frameSize(data.size()) bytes long (a caller's
  // reused buffer, not initialised first).
  void processChunkTo(ByteView data, std::span<std::uint8_t> frame);
  static std::size_t frameSize(std::size_t plainSize) {
    return E2EEFramerBase::HEADER_SIZE + plainSize;
  }

 private:
  void checkPiece(std::size_t size) const;

  E2EEFramer framer_;
  std::uint64_t chunkSize_;
  std::uint64_t filesize_;
  std::uint64_t nextIndex_;
};

class WebRTCStreamDecryptor final : public WebRTCStreamHandler {
 public:
  WebRTCStreamDecryptor(ByteView contentKey, ByteView nonceBase, std::string filename,
                        std::uint64_t filesize);
  void processChunkInto(ByteView data, Bytes& out) override;
  void flushInto(Bytes& out) override;

 private:
  // Opens every whole frame at the front of `bytes`; returns how many bytes were consumed.
  std::size_t openFrames(std::span<const std::uint8_t> bytes, Bytes& out) const;

  E2EEUnframer unframer_;
  Bytes buffer_;  // at most one incomplete frame between calls
};

class HTTPStreamDecryptor final : public WebRTCStreamHandler {
 public:
  // `startChunkIndex` is the index of the chunk at which the body starts. `tags` may be filled in
  // advance (tags embedded in an uploaded item's page, then `fetcher` is empty) or is filled by
  // `fetcher` in batches of TAG_FETCH_BATCH. The sender has the tags only of the chunks it has
  // sealed, a little ahead of what arrives, so batches come often: once half of the tags in hand
  // are used, the next batch is fetched on another thread while the body keeps flowing (one
  // fetch at a time; the fetcher never runs on two threads at once).
  HTTPStreamDecryptor(ByteView contentKey, ByteView nonceBase, std::string filename,
                      std::uint64_t filesize, std::uint64_t chunkSize,
                      std::uint64_t startChunkIndex, TagFetcher fetcher = {},
                      std::map<std::uint64_t, Bytes> tags = {});

  void processChunkInto(ByteView data, Bytes& out) override;
  void flushInto(Bytes& out) override;

  std::uint64_t currentChunkIndex() const { return chunkIndex_; }

 private:
  const Bytes& tagFor(std::uint64_t index, bool finalChunk);
  void openChunk(std::span<const std::uint8_t> ciphertext, bool finalChunk, Bytes& out);
  // Keeps the tags of chunks not yet opened; sets where the next batch is asked for ahead.
  void takeTags(const std::vector<TagEntry>& entries);
  // Takes the batch fetched ahead when it has arrived (or, with `wait`, once it arrives). A
  // failed fetch ahead is dropped: the fetch made when a tag is missing reports the error.
  void collectPrefetch(bool wait);
  void prefetchIfDue();

  StreamDecryptor decryptor_;
  std::uint64_t chunkSize_;
  std::uint64_t chunkIndex_;
  std::uint64_t chunkCount_;
  TagFetcher fetcher_;
  std::map<std::uint64_t, Bytes> tags_;
  std::uint64_t prefetchAt_ = 0;  // the chunk index at which the next batch is fetched ahead
  std::future<std::vector<TagEntry>> prefetch_;  // after fetcher_: waited for before it goes
  Bytes buffer_;  // at most one incomplete chunk between calls
};

}  // namespace qbm::e2ee
