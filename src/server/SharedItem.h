#pragma once
// What the request handler needs of the shared item, built afresh for every header block. A
// plain file keeps its path so the handler can send it with sendfile(2); every other item is
// read block by block through its chunk cursor.
//
// Thread-safety: a SharedItem and its cursors belong to one request thread; the opener is
// called concurrently from many connection threads and must be reentrant.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace qbm::server {

// Yields the item's bytes in blocks from a start offset. An empty span ends the stream. The
// returned span stays valid until the next call.
class ChunkCursor {
 public:
  virtual ~ChunkCursor() = default;
  virtual std::span<const std::byte> next() = 0;
};

// One shared item as a request sees it.
class SharedItem {
 public:
  virtual ~SharedItem() = default;
  virtual std::string contentName() const = 0;
  virtual std::string contentType() const = 0;
  // Absent when the length cannot be known in advance.
  virtual std::optional<std::uint64_t> size() const = 0;
  virtual bool supportsRange() const = 0;
  // A strong validator of the content (quoted, as an ETag is sent): equal for the same unchanged
  // item across restarts of the share, different once the item was replaced or modified. Absent
  // when the item has none; a resume is then never taken as matching.
  virtual std::optional<std::string> contentTag() const { return std::nullopt; }
  // The path of a plain file that may be sent directly from the kernel; empty otherwise.
  virtual std::optional<std::filesystem::path> plainFilePath() const { return std::nullopt; }
  // A folder's number of files (directories not counted); absent for a single file, or when the
  // folder's layout is not known in advance.
  virtual std::optional<std::uint64_t> fileCount() const { return std::nullopt; }
  virtual bool isFolder() const { return false; }
  // Opens the byte stream at `start` with blocks of `chunkSize` bytes.
  virtual std::unique_ptr<ChunkCursor> iterChunks(std::uint64_t chunkSize,
                                                  std::uint64_t start) const = 0;
};

// Builds the item for a path (a file, or a folder offered as a ZIP stream). Throws when the
// path cannot be read.
using ItemOpener = std::function<std::unique_ptr<SharedItem>(const std::filesystem::path&)>;

}  // namespace qbm::server
