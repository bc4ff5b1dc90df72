#include "log_rate_limit.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace {

using namespace std::chrono_literals;

TEST(LogRateLimit, ABurstPassesThenOneLinePerIntervalSayingHowManyWereLeftOut) {
  LogRateLimit limit(3, 1s);
  const auto t0 = LogRateLimit::Clock::time_point{} + 100s;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(limit.admit(t0), std::optional<size_t>(0)) << i;
  EXPECT_EQ(limit.admit(t0), std::nullopt);
  EXPECT_EQ(limit.admit(t0 + 999ms), std::nullopt);
  EXPECT_EQ(limit.admit(t0 + 1s), std::optional<size_t>(2));
  EXPECT_EQ(limit.admit(t0 + 1500ms), std::nullopt);
  // A quiet spell gives the whole burst back, and no more than it; the
  // first line after it still counts the one left out before.
  EXPECT_EQ(limit.admit(t0 + 60s), std::optional<size_t>(1));
  for (int i = 1; i < 3; ++i) EXPECT_EQ(limit.admit(t0 + 60s), std::optional<size_t>(0)) << i;
  EXPECT_EQ(limit.admit(t0 + 60s), std::nullopt);
}

TEST(LogRateLimit, TheCountOfLinesLeftOutFollowsTheLineThatPasses) {
  EXPECT_EQ(withLeftOut("x", 0), "x");
  EXPECT_EQ(withLeftOut("x", 1), "x (그 사이 같은 일 1건은 기록하지 않았습니다)");
  LeftOutLines leftOut;
  leftOut.leaveOut();
  leftOut.leaveOut();
  EXPECT_EQ(leftOut.take(), 2u);
  EXPECT_EQ(leftOut.take(), 0u);
}

}  // namespace
