// Whether an operation worked is a state of its own, not read from its text;
// a failure passed on keeps everything it carries.
#include "result.hpp"

#include <gtest/gtest.h>

#include <string>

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

// A failure handed on to a caller of another type keeps its kind: the
// accept loop retries only a Temporary one, and only AddressInUse makes the
// agent say that another agent holds the port.
TEST(Result, AFailurePassedOnKeepsItsKind) {
  const Result<int> accept =
      Result<int>::failure("accept tcp 127.0.0.1:9400: Too many open files", ErrorKind::Temporary);
  const Result<> passed = Result<>::failure(accept);
  EXPECT_FALSE(passed.ok());
  EXPECT_EQ(passed.error, accept.error);
  EXPECT_EQ(passed.kind, ErrorKind::Temporary);

  const Result<std::string> back = Result<std::string>::failure(passed);
  EXPECT_FALSE(back.ok());
  EXPECT_EQ(back.error, accept.error);
  EXPECT_EQ(back.kind, ErrorKind::Temporary);

  const Result<> listen = Result<>::failure("listen tcp 127.0.0.1:9400: in use", ErrorKind::AddressInUse);
  const Result<int> worded = Result<int>::failure("serve: ", listen);
  EXPECT_FALSE(worded.ok());
  EXPECT_EQ(worded.error, "serve: listen tcp 127.0.0.1:9400: in use");
  EXPECT_EQ(worded.kind, ErrorKind::AddressInUse);
}

}  // namespace
