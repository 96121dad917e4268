#pragma once
// A folder offered as a ZIP archive generated while it is sent; no archive file is written.
//
// "store": entries stored; the layout (SegmentIndex) is computed once per folder per process and
// kept in a process-wide scan cache, so the size is exact and the stream can start at any byte.
// "deflate": entries compressed (raw deflate, level 9); unknown size, from byte 0 only.
//
// Owns its properties and a shared reference to the folder's cached index. A reader is used by
// one thread; the cache and the indexes are shared by all threads.

#include <filesystem>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "reader/SegmentIndex.h"
#include "reader/SourceReader.h"

namespace qbm::reader {

class ZipDirSourceReader : public SourceReader {
 public:
  // Throws std::invalid_argument "Not a directory: {dirPath}".
  // strictMode defaults to true for "store", false for "deflate".
  explicit ZipDirSourceReader(const std::filesystem::path& dirPath,
                              FolderCompression compression = FolderCompression::Store,
                              std::optional<bool> strictMode = std::nullopt);

  const std::filesystem::path& dirPath() const { return dirPath_; }
  FolderCompression compression() const { return compression_; }
  bool strictMode() const { return strictMode_; }
  // "store" mode only (null in "deflate" mode).
  const std::shared_ptr<SegmentIndex>& segmentIndex() const { return index_; }

  // Negative start: std::runtime_error "Negative offset not supported"; a start above 0 in
  // "deflate" mode: "Range/offset resume only supported for store mode". Folder changes and
  // read failures raise FolderChangedAt in strict mode, otherwise they are logged and the
  // layout is kept (missing bytes become zeros).
  std::unique_ptr<ChunkStream> iterChunks(std::uint64_t chunkSize, std::int64_t start = 0) override;

  // "deflate": always true. No stored fingerprint: true. Otherwise compares the folder
  // fingerprint; a difference raises FolderChangedAt "Folder contents have changed (files
  // added/removed/modified)" with raiseOnError. Size and time are not used for folders.
  bool validateIntegrity(std::uint64_t storedSize, double storedMtime,
                         const std::optional<std::string>& storedHash = std::nullopt,
                         bool raiseOnError = false) override;

  // "store": calculateMetadataHash(); "deflate": absent.
  std::optional<std::string> getMetadataHash() override;

  // SHA-256 over the cached scan entries sorted by name (UTF-8 byte order): per entry its name,
  // its size (u64 LE) and, when known, trunc(mtime × 1e9) (i64 LE). "deflate": std::runtime_error
  // "Metadata hash only available for store mode".
  std::string calculateMetadataHash() const;

  // The one walk of a folder about to be shared: strict (std::system_error naming a file or
  // folder that may not be read), its index cached for the "store" readers that serve the
  // share. Returns the archive size. A stop requested through `stop` throws FolderScanStopped.
  static std::uint64_t scanForSharing(const std::filesystem::path& dirPath,
                                      std::stop_token stop = {});

  // Removes one folder's cached index (or all of them without a path).
  static void clearCache(const std::optional<std::filesystem::path>& path = std::nullopt);
  struct CacheStats {
    std::size_t size = 0;
    std::vector<std::string> paths;
  };
  static CacheStats getCacheStats();

 private:
  std::filesystem::path dirPath_;
  FolderCompression compression_;
  bool strictMode_;
  std::shared_ptr<SegmentIndex> index_;
};

// The absolute, normalised form of a folder path used as the cache key ("/a/b/.." → "/a").
std::filesystem::path normalizedFolderPath(const std::filesystem::path& path);

}  // namespace qbm::reader
