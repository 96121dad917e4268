#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "kernel/UniqueFd.h"

using qbm::kernel::UniqueFd;

namespace {

bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

int openNull() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

}  // namespace

TEST(UniqueFd, ClosesExactlyOnceWhateverPathTheOwnerTakes) {
  int raw = -1;
  {
    UniqueFd first(openNull());
    raw = first.get();
    ASSERT_TRUE(isOpen(raw));
    UniqueFd second(std::move(first));
    EXPECT_FALSE(first);
    EXPECT_EQ(second.get(), raw);
    UniqueFd third(openNull());
    const int replaced = third.get();
    third = std::move(second);  // closes the descriptor it owned
    EXPECT_FALSE(isOpen(replaced));
    EXPECT_TRUE(isOpen(raw));
  }
  EXPECT_FALSE(isOpen(raw));
}

TEST(UniqueFd, ReleaseHandsTheDescriptorOver) {
  UniqueFd owner(openNull());
  const int raw = owner.release();
  EXPECT_FALSE(owner);
  owner.reset();
  ASSERT_TRUE(isOpen(raw));
  ::close(raw);
}

TEST(UniqueFd, CloseOrThrowReportsAFailingClose) {
  UniqueFd empty;
  EXPECT_NO_THROW(empty.closeOrThrow("close"));
  UniqueFd owner(openNull());
  const int raw = owner.get();
  ::close(raw);  // closed behind the owner's back: its own close fails with EBADF
  try {
    owner.closeOrThrow("close");
    FAIL() << "no error";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), EBADF);
  }
  EXPECT_FALSE(owner);
}
