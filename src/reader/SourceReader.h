#pragma once
// The one way to read a shared item: a named byte stream of known (or, for a deflated folder,
// unknown) size, readable in blocks from any offset, that can tell whether the item on disk
// changed since a fingerprint was taken.
//
// Threading: a reader and its streams belong to one thread at a time. Readers of the same folder
// on different threads share the folder's cached segment index, which is safe to share.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <span>
#include <string>
#include <string_view>

#include "kernel/Errors.h"

namespace qbm::reader {

using Bytes = std::span<const std::uint8_t>;

// A lazy pull sequence of blocks. Nothing is read before the first next(); destroying the
// stream closes whatever file it has open. Not thread-safe.
class ChunkStream {
 public:
  virtual ~ChunkStream() = default;
  ChunkStream() = default;
  ChunkStream(const ChunkStream&) = delete;
  ChunkStream& operator=(const ChunkStream&) = delete;

  // The next block, or an empty span when the sequence has ended (blocks are never empty). The
  // span points into a buffer the stream reuses: it is valid until the next call of next() or
  // the stream's destruction. Throws on read failures and, for folders, FolderChangedException.
  virtual Bytes next() = 0;
};

// A failure naming the file or folder concerned. Its class name for the status endpoint and
// the downloader stays "FolderChangedException" (the base's kClassName).
class FolderChangedAt : public FolderChangedException {
 public:
  FolderChangedAt(const std::string& message, std::string filePath)
      : FolderChangedException(message), filePath_(std::move(filePath)) {}
  const std::string& filePath() const { return filePath_; }

 private:
  std::string filePath_;
};

// How a folder's files are put into its ZIP archive: "store" (exact size, resumable) or
// "deflate" (compressed, size unknown, from byte 0 only).
enum class FolderCompression { Store, Deflate };

// "store" / "deflate"; any other text throws std::invalid_argument "Invalid compression: {text}".
FolderCompression parseFolderCompression(std::string_view text);

// Abstract base of the readers. Owns its properties, fixed at construction.
class SourceReader {
 public:
  virtual ~SourceReader() = default;
  SourceReader(const SourceReader&) = delete;
  SourceReader& operator=(const SourceReader&) = delete;

  // Name under which the content is offered: the file's name, or "<folder>.zip".
  const std::string& contentName() const { return contentName_; }
  // "application/octet-stream" for a file, "application/zip" for a folder.
  const std::string& contentType() const { return contentType_; }
  // Total bytes the stream produces; absent when unknown in advance (deflated folder).
  std::optional<std::uint64_t> size() const { return size_; }
  bool supportsRange() const { return supportsRange_; }
  bool supportsUploadResume() const { return supportsUploadResume_; }

  // The content from byte `start`, in blocks of exactly `chunkSize` bytes except the last.
  // `chunkSize` must be above 0 (std::invalid_argument otherwise).
  virtual std::unique_ptr<ChunkStream> iterChunks(std::uint64_t chunkSize,
                                                  std::int64_t start = 0) = 0;

  // True when the item is unchanged against the stored values; with `raiseOnError` a change
  // raises instead (the error kind depends on the reader).
  virtual bool validateIntegrity(std::uint64_t storedSize, double storedMtime,
                                 const std::optional<std::string>& storedHash = std::nullopt,
                                 bool raiseOnError = false) = 0;

  // Lower-case hex SHA-256 fingerprint of the item's current state; absent when the item is
  // gone or has no fingerprint.
  virtual std::optional<std::string> getMetadataHash() = 0;

  // A directory (or a link to one) gives a ZipDirSourceReader in `compression` mode (absent:
  // READER_FOLDER_COMPRESSION, default "store"; another text there throws
  // std::invalid_argument "Invalid compression: {text}"); anything else a FileSourceReader.
  static std::unique_ptr<SourceReader> build(
      const std::filesystem::path& path,
      std::optional<FolderCompression> compression = std::nullopt);

 protected:
  SourceReader(std::string contentName, std::string contentType, std::optional<std::uint64_t> size,
               bool supportsRange, bool supportsUploadResume)
      : contentName_(std::move(contentName)),
        contentType_(std::move(contentType)),
        size_(size),
        supportsRange_(supportsRange),
        supportsUploadResume_(supportsUploadResume) {}

  void setSize(std::optional<std::uint64_t> size) { size_ = size; }

 private:
  std::string contentName_;
  std::string contentType_;
  std::optional<std::uint64_t> size_;
  bool supportsRange_;
  bool supportsUploadResume_;
};

// Makes an item ready to be offered and returns the size a share announces (0 when unknown):
// a file is opened; a folder is walked once, strictly (every directory listed, every regular
// file opened), and in "store" mode (`compression` as in build) its layout is cached for the
// readers that serve it. Throws std::system_error (permission denied, naming the path) for an
// item or a part of it that may not be read; a stop requested through `stop` ends a folder walk
// with FolderScanStopped.
std::uint64_t prepareForSharing(const std::filesystem::path& path,
                                std::optional<FolderCompression> compression = std::nullopt,
                                std::stop_token stop = {});

}  // namespace qbm::reader
