#pragma once
// The reader of one plain file.
//
// Owns only the path and the properties captured at construction; every stream opens the file
// itself. Not shared between threads (build one per user).

#include <filesystem>

#include "reader/FileDescriptor.h"
#include "reader/SourceReader.h"

namespace qbm::reader {

class FileSourceReader : public SourceReader {
 public:
  // Throws std::invalid_argument "Not a file: {path}" unless `path` is an existing regular file
  // (links are followed).
  explicit FileSourceReader(std::filesystem::path path);

  const std::filesystem::path& path() const { return path_; }

  // Reads to the current end of the file (not the size captured at construction); a start of 0
  // or below reads from the beginning, one at or past the end yields nothing.
  std::unique_ptr<ChunkStream> iterChunks(std::uint64_t chunkSize, std::int64_t start = 0) override;

  // Gone → "File no longer exists: {path}"; with a non-empty stored fingerprint only the
  // fingerprint is compared ("File modified: {path}"), otherwise the size ("File size changed:
  // {path}") then the exact time ("File modified: {path}"). Raised as std::runtime_error.
  bool validateIntegrity(std::uint64_t storedSize, double storedMtime,
                         const std::optional<std::string>& storedHash = std::nullopt,
                         bool raiseOnError = false) override;

  // SHA-256 of name ‖ size (u64 LE) ‖ trunc(mtime × 1e9) (i64 LE); absent when the file is gone.
  std::optional<std::string> getMetadataHash() override;

  // For zero-copy senders (sendfile(2)): the open file positioned nowhere, the start offset
  // (negative counts as 0) and the bytes available from it at opening time. Sending exactly the
  // same bytes as iterChunks means: from `offset` to the current end of the file; the HTTP
  // layer cuts at the announced size. There is no per-range change check for a single file.
  struct OpenRange {
    kernel::UniqueFd fd;
    std::uint64_t offset = 0;
    std::uint64_t available = 0;
  };
  OpenRange openForSending(std::int64_t start) const;

 private:
  std::filesystem::path path_;
};

}  // namespace qbm::reader
