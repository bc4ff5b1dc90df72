// One owner for a handle: closed exactly once, by whoever holds it last,
// whichever way the call that made it says "no handle".
#ifdef _WIN32
#include "platform/owned_handle_win32.hpp"

#include <windows.h>
#include <gtest/gtest.h>

#include <utility>

namespace {

using platform::OwnedHandle;

// A pipe whose write end is given to the owners under test. The read end
// sees the pipe broken once that is closed, which a handle made meanwhile
// with the same value cannot fake.
struct Pipe {
  Pipe() {
    HANDLE r = nullptr;
    if (CreatePipe(&r, &write, nullptr, 0)) read.reset(r);
  }
  bool writeEndClosed() const {
    DWORD available = 0;
    return !PeekNamedPipe(read.get(), nullptr, 0, nullptr, &available, nullptr) &&
           GetLastError() == ERROR_BROKEN_PIPE;
  }

  OwnedHandle read;
  HANDLE write = nullptr;
};

TEST(OwnedHandle, BothWaysOfSayingNoHandleAreEmpty) {
  const OwnedHandle failedOpen(CreateFileW(L"C:\\nonexistent\\file", GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                           FILE_ATTRIBUTE_NORMAL, nullptr));  // INVALID_HANDLE_VALUE
  EXPECT_FALSE(failedOpen);
  EXPECT_EQ(failedOpen.get(), nullptr);
  const OwnedHandle failedEvent(
      OpenEventW(EVENT_ALL_ACCESS, FALSE, L"paro-agent-test-no-such-event"));  // null
  EXPECT_FALSE(failedEvent);
}

TEST(OwnedHandle, TheLastOwnerClosesAndReleaseHandsOver) {
  Pipe moved;
  ASSERT_NE(moved.write, nullptr);
  {
    OwnedHandle first(moved.write);
    OwnedHandle second(std::move(first));
    EXPECT_FALSE(first);  // NOLINT(bugprone-use-after-move): the moved-from owner holds nothing
    OwnedHandle third;
    third = std::move(second);
    EXPECT_EQ(third.get(), moved.write);
    EXPECT_FALSE(moved.writeEndClosed());
  }
  EXPECT_TRUE(moved.writeEndClosed());

  Pipe released;
  ASSERT_NE(released.write, nullptr);
  {
    OwnedHandle owner(released.write);
    EXPECT_EQ(owner.release(), released.write);
    EXPECT_FALSE(owner);
  }
  EXPECT_FALSE(released.writeEndClosed());

  Pipe replaced;
  ASSERT_NE(replaced.write, nullptr);
  OwnedHandle owner(replaced.write);
  owner.reset(released.write);  // the old one goes, the new one is held
  EXPECT_TRUE(replaced.writeEndClosed());
  EXPECT_FALSE(released.writeEndClosed());
  owner.reset();
  EXPECT_TRUE(released.writeEndClosed());
}

}  // namespace
#endif
