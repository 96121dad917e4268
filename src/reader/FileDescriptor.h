#pragma once
// Opening and stat helpers the readers share.
//
// Thread-safety: the free functions are thread-safe.

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <utility>

#include "kernel/UniqueFd.h"

namespace qbm::reader {

// Opens `path` read-only (following links); throws std::system_error naming the path. Paths of
// any length work (see openAnyLength).
kernel::UniqueFd openForReading(const std::filesystem::path& path);

// open(2) and stat(2) for paths of any length: a path longer than the system's limit (files deep
// in a shared folder) is reached piece by piece, each piece opened relative to the directory
// the previous one named. Return and errno as the system calls.
int openAnyLength(const std::filesystem::path& path, int flags);
int statAnyLength(const std::filesystem::path& path, struct stat* st);

// Reads up to out.size() bytes at `offset`, retrying on EINTR and short reads; returns the count
// read (less only at end of file). Throws std::system_error on failure.
std::size_t preadFully(int fd, std::uint8_t* out, std::size_t count, std::uint64_t offset);

// The modification time in seconds as a double (seconds + nanoseconds × 1e-9): the same value on
// every call for an unchanged file, so exact comparisons hold.
double mtimeSeconds(const struct stat& st);

// Seconds × 1e9 as a double, truncated toward zero: the fingerprints' time field.
std::int64_t mtimeNanos(double mtimeSeconds);

// Hex (lower-case) of a SHA-256 digest accumulated over several updates. Not thread-safe.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(const void* data, std::size_t size);
  void updateU64(std::uint64_t value);  // little-endian
  void updateI64(std::int64_t value);   // little-endian, two's complement
  std::string hexDigest();

 private:
  struct Ctx;
  Ctx* ctx_;
};

}  // namespace qbm::reader
