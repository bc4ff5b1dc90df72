/*
 * Checks, on platforms other than Windows, that raising the process's soft descriptor limit to the
 * hard one leaves a spawned shell with the limit remembered from before; on Windows it holds no
 * test.
 */
#include "platform/limits.hpp"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/resource.h>

#include <string>

#include "platform/process.hpp"
#endif

namespace {

#ifndef _WIN32

// The agent raises its own descriptor limit; the programs it starts still
// get the one it was started with.
TEST(DescriptorLimit, RaisedForTheAgentNotForItsPrograms) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  if (saved.rlim_max < 1000 || saved.rlim_max == RLIM_INFINITY)
    GTEST_SKIP() << "hard limit too low or unbounded";
  rlimit low = saved;
  // An unusual value below the hard limit, so that the raise shows and the 777 printed by the
  // shell can be traced to it.
  low.rlim_cur = 777;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);

  platform::raiseDescriptorLimit();
  rlimit now{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
  EXPECT_EQ(now.rlim_cur, saved.rlim_max);
  EXPECT_EQ(platform::startingDescriptorLimit(), std::optional<uint64_t>(777));

  auto spawned = platform::spawn({"/bin/sh", {"-c", "ulimit -Sn"}, "", platform::OutputMode::Combined});
  ASSERT_TRUE(spawned.ok()) << spawned.failure.reason.error;
  std::string output;
  char buf[64];
  while (size_t n = spawned.value.out->read(buf, sizeof buf)) output.append(buf, n);
  EXPECT_TRUE(spawned.value.child->wait().waited);
  EXPECT_EQ(output, "777\n");

  // The limit is process-wide, so later tests would inherit it.
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
}

#endif

}  // namespace
