// One owner for a descriptor: closed exactly once, by whoever holds it last.
#ifndef _WIN32
#include "platform/owned_fd_posix.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <utility>

namespace {

using platform::OwnedFd;

// A pipe whose write end is given to the owners under test. The read end
// sees the end of the stream once that is closed, which a descriptor opened
// meanwhile under the same number cannot fake.
struct Pipe {
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) == 0) {
      read.reset(fds[0]);
      write = fds[1];
    }
  }
  bool writeEndClosed() const {
    pollfd p{read.get(), POLLIN, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & POLLHUP) != 0;
  }

  OwnedFd read;
  int write = -1;
};

TEST(OwnedFd, AFailedOpenIsEmpty) {
  const OwnedFd failed(::open("/nonexistent/file", O_RDONLY | O_CLOEXEC));
  EXPECT_FALSE(failed);
  EXPECT_EQ(failed.get(), -1);
}

TEST(OwnedFd, TheLastOwnerClosesAndReleaseHandsOver) {
  Pipe moved;
  ASSERT_GE(moved.write, 0);
  {
    OwnedFd first(moved.write);
    OwnedFd second(std::move(first));
    EXPECT_FALSE(first);  // NOLINT(bugprone-use-after-move): the moved-from owner holds nothing
    OwnedFd third;
    third = std::move(second);
    EXPECT_EQ(third.get(), moved.write);
    EXPECT_FALSE(moved.writeEndClosed());
  }
  EXPECT_TRUE(moved.writeEndClosed());

  Pipe released;
  ASSERT_GE(released.write, 0);
  {
    OwnedFd owner(released.write);
    EXPECT_EQ(owner.release(), released.write);
    EXPECT_FALSE(owner);
  }
  EXPECT_FALSE(released.writeEndClosed());

  Pipe replaced;
  ASSERT_GE(replaced.write, 0);
  OwnedFd owner(replaced.write);
  owner.reset(released.write);  // the old one goes, the new one is held
  EXPECT_TRUE(replaced.writeEndClosed());
  EXPECT_FALSE(released.writeEndClosed());
  owner.reset();
  EXPECT_TRUE(released.writeEndClosed());
}

}  // namespace
#endif
