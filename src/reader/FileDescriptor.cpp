/*
 * Low-level access shared by the readers: open and stat for paths longer than PATH_MAX, positional
 * reads that fill the buffer, modification-time conversions, and a SHA-256 accumulator built on
 * OpenSSL. openAnyLength and statAnyLength both call openLongPathParent first, then issue their
 * system call relative to the directory it reached.
 */
#include "reader/FileDescriptor.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string>
#include <string_view>
#include <stdexcept>
#include <system_error>

#include "kernel/OpenSslHandles.h"

namespace qbm::reader {

namespace {

// The directory that holds all of `path` but its last piece, and that piece (shorter than
// PATH_MAX). Short paths: the current directory and the whole path.
struct LongPathParent {
  kernel::UniqueFd dir;  // empty: AT_FDCWD
  std::string rest;
  int fd() const { return dir ? dir.get() : AT_FDCWD; }
};

// false with errno set when a leading piece cannot be opened.
bool openLongPathParent(const std::string& path, LongPathParent& out) {
  // One byte under PATH_MAX, so every piece handed to openat stays below the system limit.
  constexpr std::size_t PIECE_LIMIT = PATH_MAX - 1;
  std::string_view rest = path;
  while (rest.size() > PIECE_LIMIT) {
    // Cut at the last separator that keeps the piece under the limit.
    const std::size_t cut = rest.substr(0, PIECE_LIMIT).rfind('/');
    // There is no separator to cut at, or the only one is at the very start, so the piece cannot
    // be shortened.
    if (cut == std::string_view::npos || cut == 0) {
      errno = ENAMETOOLONG;
      return false;
    }
    const std::string piece(rest.substr(0, cut));
    const int next = ::openat(out.fd(), piece.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (next < 0) return false;
    // Each new directory descriptor replaces the previous one, so the next piece is opened
    // relative to it.
    out.dir = kernel::UniqueFd(next);
    rest.remove_prefix(cut + 1);
  }
  out.rest = std::string(rest);
  return true;
}

}  // namespace

int openAnyLength(const std::filesystem::path& path, int flags) {
  LongPathParent parent;
  if (!openLongPathParent(path.native(), parent)) return -1;
  int fd;
  do {
    fd = ::openat(parent.fd(), parent.rest.c_str(), flags);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

int statAnyLength(const std::filesystem::path& path, struct stat* st) {
  LongPathParent parent;
  if (!openLongPathParent(path.native(), parent)) return -1;
  return ::fstatat(parent.fd(), parent.rest.c_str(), st, 0);
}

kernel::UniqueFd openForReading(const std::filesystem::path& path) {
  const int fd = openAnyLength(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    throw std::system_error(errno, std::generic_category(), path.string());
  }
  return kernel::UniqueFd(fd);
}

// A short read continues at offset + done. A read of zero means end of file and returns the
// smaller count.
std::size_t preadFully(int fd, std::uint8_t* out, std::size_t count, std::uint64_t offset) {
  std::size_t done = 0;
  while (done < count) {
    const ssize_t n = ::pread(fd, out + done, count - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      throw std::system_error(errno, std::generic_category(), "read");
    }
    if (n == 0) {
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  return done;
}

double mtimeSeconds(const struct stat& st) {
  // tv_sec 10 and tv_nsec 500000000 give 10.5.
  return static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) * 1e-9;
}

std::int64_t mtimeNanos(double mtimeSeconds) {
  return static_cast<std::int64_t>(mtimeSeconds * 1'000'000'000.0);
}

struct Sha256::Ctx {
  kernel::MdCtxPtr md;
};

Sha256::Sha256() : ctx_(new Ctx) {
  ctx_->md.reset(EVP_MD_CTX_new());
  if (!ctx_->md || EVP_DigestInit_ex(ctx_->md.get(), EVP_sha256(), nullptr) != 1) {
    // The destructor does not run when the constructor throws, so the context is freed here.
    delete ctx_;
    throw std::runtime_error("SHA-256 unavailable");
  }
}

Sha256::~Sha256() { delete ctx_; }

void Sha256::update(const void* data, std::size_t size) { EVP_DigestUpdate(ctx_->md.get(), data, size); }

void Sha256::updateU64(std::uint64_t value) {
  // Least significant byte first: 0x0102 becomes 02 01 00 00 00 00 00 00.
  std::uint8_t le[8];
  for (int i = 0; i < 8; ++i) {
    le[i] = static_cast<std::uint8_t>(value >> (8 * i));
  }
  update(le, sizeof le);
}

void Sha256::updateI64(std::int64_t value) { updateU64(static_cast<std::uint64_t>(value)); }

std::string Sha256::hexDigest() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx_->md.get(), digest, &len);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    // High nibble first: byte 0xAB becomes "ab", and a 32-byte SHA-256 digest gives 64 characters.
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0xF]);
  }
  return out;
}

}  // namespace qbm::reader
