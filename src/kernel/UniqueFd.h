#pragma once
// The one owner of a POSIX file descriptor (files, sockets, pipes, eventfds): closes it on
// destruction. Move-only.
//
// Thread-safety: a UniqueFd is owned by one thread at a time.

#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

namespace qbm::kernel {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }

  // Gives the descriptor up without closing it (to a child's stdio, say).
  int release() noexcept { return std::exchange(fd_, -1); }

  // Closes the owned descriptor (its error ignored: nothing to do about it) and owns `fd`.
  void reset(int fd = -1) noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

  // Closes now and throws std::system_error when close(2) fails: for a written file that is a
  // late write error. Nothing for an empty owner.
  void closeOrThrow(const char* what) {
    if (fd_ < 0) return;
    if (::close(release()) != 0) throw std::system_error(errno, std::generic_category(), what);
  }

 private:
  int fd_ = -1;
};

}  // namespace qbm::kernel
