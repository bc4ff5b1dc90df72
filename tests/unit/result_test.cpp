// Whether an operation worked is a state of its own, not read from its text.
#include "result.hpp"

#include <gtest/gtest.h>

namespace {

TEST(Result, OnlySuccessIsOk) {
  EXPECT_TRUE(Result<>::success().ok());
  EXPECT_TRUE(Result<int>::success(0).ok());
  EXPECT_FALSE(Result<>::failure("").ok()) << "a failure with no text";
  EXPECT_FALSE(Result<int>::failure("").ok()) << "a failure with no text";
  EXPECT_FALSE(Result<>{}.ok()) << "made by neither";
  EXPECT_FALSE(Result<int>{}.ok()) << "made by neither";
  const Result<> refused = Result<>::failure("listen tcp 127.0.0.1:9400: in use", ErrorKind::AddressInUse);
  EXPECT_EQ(refused.error, "listen tcp 127.0.0.1:9400: in use");
  EXPECT_EQ(refused.kind, ErrorKind::AddressInUse);
}

}  // namespace
