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

class OutputFile {
 public:
  // Appends when `append`, else creates or truncates.
  OutputFile(const std::string& path, bool append)
      : fd_(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC),
                   0644)) {
    if (!fd_) throw std::system_error(errno, std::generic_category(), path);
  }

  void write(std::span<const std::uint8_t> data) {
    while (!data.empty()) {
      const ssize_t n = ::write(fd_.get(), data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        throw std::system_error(errno, std::generic_category(), "write");
      }
      data = data.subspan(static_cast<std::size_t>(n));
    }
  }

  // Closes the descriptor; a failing close (a late write error) throws. Idempotent.
  void close() { fd_.closeOrThrow("close"); }

 private:
  kernel::UniqueFd fd_;
};

}  // namespace qbm::download
