#pragma once
// The output file of one transfer, written with plain write(2).
//
// Owns its descriptor (closed by close() or the destructor). Not thread-safe: one writer at a
// time.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <span>
#include <string>
#include <system_error>

#include "kernel/UniqueFd.h"

namespace qbm::download {

// The local file system refused the output file: its path and the system's reason. A
// std::system_error, so its text stays "{path}: {reason}".
class LocalFileError : public std::system_error {
 public:
  LocalFileError(int error, const std::string& path)
      : std::system_error(error, std::generic_category(), path), path_(path) {}
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

class OutputFile {
 public:
  // Appends when `append`, else creates or truncates.
  OutputFile(const std::string& path, bool append)
      : fd_(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC),
                   0644)),
        path_(path) {
    if (!fd_) throw LocalFileError(errno, path);
  }

  void write(std::span<const std::uint8_t> data) {
    while (!data.empty()) {
      const ssize_t n = ::write(fd_.get(), data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        throw LocalFileError(errno, path_);
      }
      data = data.subspan(static_cast<std::size_t>(n));
    }
  }

  // Closes the descriptor; a failing close (a late write error) throws. Idempotent.
  void close() {
    try {
      fd_.closeOrThrow("close");
    } catch (const std::system_error& e) {
      throw LocalFileError(e.code().value(), path_);
    }
  }

 private:
  kernel::UniqueFd fd_;
  std::string path_;
};

}  // namespace qbm::download
