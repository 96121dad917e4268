/*
 * Presents a folder as a ZIP archive produced on the fly, in "store" or "deflate" mode. In "store"
 * mode the constructor takes the folder's SegmentIndex from a process-wide cache keyed by the
 * normalised absolute path, building it on first use. It then sets the exact archive size, so
 * iterChunks can start a store stream at any byte. "Deflate" mode keeps no index and streams only
 * from byte 0. The metadata hash fingerprints the cached listing for validateIntegrity, while
 * scanForSharing, clearCache and getCacheStats manage the shared cache directly.
 */
#include "reader/ZipDirSourceReader.h"

#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <stdexcept>

#include "kernel/Logging.h"
#include "reader/FileDescriptor.h"
#include "reader/ZipFormat.h"
#include "reader/ZipStreams.h"

namespace qbm::reader {
namespace {

// The process-wide scan cache: folder (absolute path) → its index. No limit, no expiry.
struct ScanCache {
  // Every read or write of indexes below takes this lock; scans themselves run outside it.
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<SegmentIndex>> indexes;  // guarded by mutex
};

// A function-local static is built on first call, and C++ makes that initialisation thread-safe,
// so the cache exists before any reader touches it.
ScanCache& scanCache() {
  static ScanCache cache;
  return cache;
}

// Assignment through operator[] replaces an existing entry, so a later scan overwrites the index
// earlier readers got; those readers keep their own shared_ptr.
void insertIntoCache(const std::filesystem::path& dirPath, std::shared_ptr<SegmentIndex> index) {
  ScanCache& cache = scanCache();
  std::lock_guard lock(cache.mutex);
  cache.indexes[dirPath.string()] = std::move(index);
}

// Returns a shared pointer, so a reader keeps its index alive even after clearCache removes it
// from the map.
std::shared_ptr<SegmentIndex> cachedIndex(const std::filesystem::path& dirPath) {
  ScanCache& cache = scanCache();
  {
    std::lock_guard lock(cache.mutex);
    auto it = cache.indexes.find(dirPath.string());
    if (it != cache.indexes.end()) {
      return it->second;
    }
  }
  // Scanned outside the lock: two concurrent first readers both scan; the last insert wins and
  // both indexes are equivalent.
  auto index = SegmentIndex::build(listFolder(dirPath));
  insertIntoCache(dirPath, index);
  return index;
}

// "/data/photos" gives "photos.zip"; the root "/" keeps an empty filename after normalisation and
// gives "archive.zip".
std::string contentNameFor(const std::filesystem::path& dirPath) {
  const std::string name = dirPath.filename().string();
  if (name.empty() || name == "." || name == "..") {
    return "archive.zip";
  }
  return name + ".zip";
}

// Uses stat, which follows symbolic links, so a link to a directory passes; the error names the
// path as the caller gave it, not the normalised one.
const std::filesystem::path& checkedDirectory(const std::filesystem::path& dirPath,
                                              const std::filesystem::path& original) {
  struct stat st {};
  if (::stat(dirPath.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    throw std::invalid_argument("Not a directory: " + original.string());
  }
  return dirPath;
}

}  // namespace

// With working directory "/a", "b/" becomes "/a/b/", whose empty filename makes it "/a/b"; "/" has
// no relative path and is kept as is.
std::filesystem::path normalizedFolderPath(const std::filesystem::path& path) {
  std::filesystem::path p = std::filesystem::absolute(path).lexically_normal();
  // lexically_normal keeps a trailing separator ("/a/b/"); the cache key and the names do not.
  if (p.has_relative_path() && p.filename().empty()) {
    p = p.parent_path();
  }
  return p;
}

// The base class is built first, so the name is derived before checkedDirectory runs; a path that
// is not a directory throws before any index is built.
ZipDirSourceReader::ZipDirSourceReader(const std::filesystem::path& dirPath,
                                       FolderCompression compression,
                                       std::optional<bool> strictMode)
    : SourceReader(contentNameFor(normalizedFolderPath(dirPath)), "application/zip", std::nullopt,
                   compression == FolderCompression::Store,
                   compression == FolderCompression::Store),
      dirPath_(checkedDirectory(normalizedFolderPath(dirPath), dirPath)),
      compression_(compression),
      strictMode_(strictMode.value_or(compression == FolderCompression::Store)) {
  // Only "store" mode touches the cache; in "deflate" mode index_ stays null.
  if (compression_ == FolderCompression::Store) {
    index_ = cachedIndex(dirPath_);
    setSize(index_->totalSize());
  }
}

std::unique_ptr<ChunkStream> ZipDirSourceReader::iterChunks(std::uint64_t chunkSize,
                                                            std::int64_t start) {
  if (chunkSize == 0) {
    throw std::invalid_argument("chunkSize must be above 0");
  }
  if (start < 0) {
    throw std::runtime_error("Negative offset not supported");
  }
  // A deflate stream cannot skip to an offset, because compressed positions are unknown until the
  // bytes before them are produced.
  if (compression_ == FolderCompression::Deflate) {
    if (start > 0) {
      throw std::runtime_error("Range/offset resume only supported for store mode");
    }
    return makeDeflateStream(dirPath_, chunkSize, strictMode_);
  }
  // The cast is valid because negative starts were rejected above.
  const auto offset = static_cast<std::uint64_t>(start);
  // At or past the end: an empty sequence.
  return makeStoreStream(index_, chunkSize, std::min(offset, index_->totalSize()), strictMode_);
}

// Throws in "deflate" mode because there is no index to hash.
std::string ZipDirSourceReader::calculateMetadataHash() const {
  if (compression_ != FolderCompression::Store) {
    throw std::runtime_error("Metadata hash only available for store mode");
  }
  const FolderListing& listing = index_->listing();
  // Sorts 32-bit indices instead of copying names, so the listing is read but never changed.
  std::vector<std::uint32_t> sorted(listing.size());
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    sorted[i] = static_cast<std::uint32_t>(i);
  }
  // Byte order of UTF-8 equals code-point order; string_view compares bytes as unsigned char.
  std::sort(sorted.begin(), sorted.end(), [&listing](std::uint32_t a, std::uint32_t b) {
    return listing.archiveName(a) < listing.archiveName(b);
  });
  Sha256 sha;
  for (const std::uint32_t i : sorted) {
    const std::string_view name = listing.archiveName(i);
    sha.update(name.data(), name.size());
    sha.updateU64(listing.items()[i].size);
    // An entry without an mtime contributes only its name and size.
    if (const auto mtime = listing.mtime(i)) {
      sha.updateI64(mtimeNanos(*mtime));
    }
  }
  return sha.hexDigest();
}

std::optional<std::string> ZipDirSourceReader::getMetadataHash() {
  if (compression_ != FolderCompression::Store) {
    return std::nullopt;
  }
  return calculateMetadataHash();
}

// Size and mtime are ignored; an absent or empty stored hash counts as a match, so nothing is
// checked.
bool ZipDirSourceReader::validateIntegrity(std::uint64_t /*storedSize*/, double /*storedMtime*/,
                                           const std::optional<std::string>& storedHash,
                                           bool raiseOnError) {
  if (compression_ != FolderCompression::Store || !storedHash || storedHash->empty()) {
    return true;
  }
  if (calculateMetadataHash() == *storedHash) {
    return true;
  }
  if (raiseOnError) {
    throw FolderChangedAt("Folder contents have changed (files added/removed/modified)",
                          dirPath_.string());
  }
  return false;
}

// Walks the folder outside the cache lock, with ScanMode::Strict and the caller's stop token. It
// reads the size before the index is moved into the cache.
std::uint64_t ZipDirSourceReader::scanForSharing(const std::filesystem::path& dirPath,
                                                 std::stop_token stop) {
  const std::filesystem::path folder =
      checkedDirectory(normalizedFolderPath(dirPath), dirPath);
  auto index = SegmentIndex::build(listFolder(folder, ScanMode::Strict, std::move(stop)));
  const std::uint64_t size = index->totalSize();
  insertIntoCache(folder, std::move(index));
  return size;
}

void ZipDirSourceReader::clearCache(const std::optional<std::filesystem::path>& path) {
  ScanCache& cache = scanCache();
  auto log = kernel::getLogger("reader");
  if (path) {
    // Normalised the same way as the cache keys, so "/a/b/" and "/a/b" remove the same entry.
    const std::string key = normalizedFolderPath(*path).string();
    bool removed;
    {
      std::lock_guard lock(cache.mutex);
      removed = cache.indexes.erase(key) > 0;
    }
    // Logs only when something was removed, and after the lock is released.
    if (removed) {
      log->info("Cleared scan cache for {}", key);
    }
    return;
  }
  {
    std::lock_guard lock(cache.mutex);
    cache.indexes.clear();
  }
  log->info("Cleared entire ZipDirSourceReader scan cache");
}

// Keys are copied under the lock; std::map iteration returns them in sorted order.
ZipDirSourceReader::CacheStats ZipDirSourceReader::getCacheStats() {
  ScanCache& cache = scanCache();
  std::lock_guard lock(cache.mutex);
  CacheStats stats;
  stats.size = cache.indexes.size();
  for (const auto& [key, index] : cache.indexes) {
    stats.paths.push_back(key);
  }
  return stats;
}

}  // namespace qbm::reader
