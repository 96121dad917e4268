/*
 * Serves one regular file as an upload source. The constructor stats it once for the size,
 * FileChunkStream reads it in fixed-size blocks, and openForSending hands a descriptor to
 * zero-copy senders. validateIntegrity detects changes through a name, size and time fingerprint,
 * or else by comparing size and time directly. The reader keeps only the path; every stream and
 * every sender opens the file itself.
 */
#include "reader/FileSourceReader.h"

#include <sys/stat.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace qbm::reader {
namespace {

std::uint64_t regularFileSize(const std::filesystem::path& path) {
  struct stat st {};
  // stat follows links. Directories, devices and other non-regular entries are refused, as are
  // missing paths.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    throw std::invalid_argument("Not a file: " + path.string());
  }
  return static_cast<std::uint64_t>(st.st_size);
}

// Reads blocks of chunkSize from `offset` until a read returns nothing; one reused buffer.
class FileChunkStream : public ChunkStream {
 public:
  FileChunkStream(std::filesystem::path path, std::uint64_t chunkSize, std::uint64_t offset)
      : path_(std::move(path)), chunkSize_(chunkSize), offset_(offset) {}

  Bytes next() override {
    if (done_) {
      return {};
    }
    // The file is opened and the buffer sized on the first call, not when the stream is built.
    if (!fd_) {
      fd_ = openForReading(path_);
      buffer_.resize(chunkSize_);
    }
    const std::size_t n = preadFully(fd_.get(), buffer_.data(), buffer_.size(), offset_);
    // At end of file the descriptor is dropped, and done_ makes every later call return empty
    // without reopening.
    if (n == 0) {
      done_ = true;
      fd_.reset();
      return {};
    }
    offset_ += n;
    return Bytes(buffer_.data(), n);
  }

 private:
  std::filesystem::path path_;
  std::uint64_t chunkSize_;
  std::uint64_t offset_;
  kernel::UniqueFd fd_;
  std::vector<std::uint8_t> buffer_;
  bool done_ = false;
};

}  // namespace

// The base is built first, so regularFileSize and filename() still see path before it is moved
// into path_.
FileSourceReader::FileSourceReader(std::filesystem::path path)
    : SourceReader(path.filename().string(), "application/octet-stream", regularFileSize(path),
                   true, true),
      path_(std::move(path)) {}

std::unique_ptr<ChunkStream> FileSourceReader::iterChunks(std::uint64_t chunkSize,
                                                          std::int64_t start) {
  if (chunkSize == 0) {
    throw std::invalid_argument("chunkSize must be above 0");
  }
  // A negative start reads from 0.
  const std::uint64_t offset = start > 0 ? static_cast<std::uint64_t>(start) : 0;
  return std::make_unique<FileChunkStream>(path_, chunkSize, offset);
}

std::optional<std::string> FileSourceReader::getMetadataHash() {
  struct stat st {};
  if (::stat(path_.c_str(), &st) != 0) {
    return std::nullopt;
  }
  Sha256 sha;
  const std::string name = path_.filename().string();
  sha.update(name.data(), name.size());
  sha.updateU64(static_cast<std::uint64_t>(st.st_size));
  // Size and time are hashed little-endian; a time of 10.5 seconds becomes 10500000000 ns.
  sha.updateI64(mtimeNanos(mtimeSeconds(st)));
  return sha.hexDigest();
}

bool FileSourceReader::validateIntegrity(std::uint64_t storedSize, double storedMtime,
                                         const std::optional<std::string>& storedHash,
                                         bool raiseOnError) {
  auto fail = [&](const char* what) {
    if (raiseOnError) {
      throw std::runtime_error(what + path_.string());
    }
    return false;
  };
  struct stat st {};
  if (::stat(path_.c_str(), &st) != 0) {
    return fail("File no longer exists: ");
  }
  // A non-empty stored fingerprint replaces the size and time tests entirely.
  if (storedHash && !storedHash->empty()) {
    if (getMetadataHash() != *storedHash) {
      return fail("File modified: ");
    }
    return true;
  }
  if (static_cast<std::uint64_t>(st.st_size) != storedSize) {
    return fail("File size changed: ");
  }
  if (mtimeSeconds(st) != storedMtime) {
    return fail("File modified: ");
  }
  return true;
}

FileSourceReader::OpenRange FileSourceReader::openForSending(std::int64_t start) const {
  OpenRange range;
  range.fd = openForReading(path_);
  range.offset = start > 0 ? static_cast<std::uint64_t>(start) : 0;
  struct stat st {};
  if (::fstat(range.fd.get(), &st) != 0) {
    throw std::system_error(errno, std::generic_category(), path_.string());
  }
  const auto size = static_cast<std::uint64_t>(st.st_size);
  // A size of 100 and a start of 40 give 60 bytes; a start of 150 gives 0 rather than wrapping
  // around.
  range.available = size > range.offset ? size - range.offset : 0;
  return range;
}

}  // namespace qbm::reader
