#include "kernel/PrivateFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace qbm::kernel {
namespace {

[[noreturn]] void fail(int err, const std::filesystem::path& what) {
  throw std::system_error(err, std::generic_category(), what.string());
}

// Writes `text` to a temporary file of this process beside `path` (mode 0600, synced) and
// answers its name; on failure nothing is left behind.
std::filesystem::path writePrivateTemporary(const std::filesystem::path& path,
                                            const std::string& text) {
  const std::filesystem::path temp = path.string() + ".tmp-" + std::to_string(::getpid());
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) fail(errno, temp);
  const auto abandon = [&](int err) {
    ::close(fd);
    ::unlink(temp.c_str());
    fail(err, temp);
  };
  // A temporary file left by an earlier crash keeps its old mode through O_TRUNC.
  if (::fchmod(fd, 0600) != 0) abandon(errno);
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      abandon(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) abandon(errno);
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    fail(err, temp);
  }
  return temp;
}

}  // namespace

void writePrivateFileAtomically(const std::filesystem::path& path, const std::string& text) {
  const auto temp = writePrivateTemporary(path, text);
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    fail(err, path);
  }
}

bool createPrivateFileOnce(const std::filesystem::path& path, const std::string& text) {
  const auto temp = writePrivateTemporary(path, text);
  // link() refuses to replace an existing file, where rename() would.
  const int linked = ::link(temp.c_str(), path.c_str());
  const int err = errno;
  ::unlink(temp.c_str());
  if (linked == 0) return true;
  if (err == EEXIST) return false;
  fail(err, path);
}

}  // namespace qbm::kernel
