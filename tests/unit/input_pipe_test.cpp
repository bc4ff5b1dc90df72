// A program's standard input as a pipe (SpawnRequest::withInput), on both
// platforms, driven by the fixture program: what is written arrives in
// order, the writer's end is the program's end of input, the program gets
// no other handle of it, and a write to a program that does not read can be
// broken off from another thread.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "fixture_program.hpp"
#include "platform/process.hpp"

namespace {

using fixture_program::Program;
using fixture_program::readAll;

platform::SpawnRequest withInput(const Program& program) {
  platform::SpawnRequest request{program.path(), {}, "", platform::OutputMode::Combined};
  request.withInput = true;
  return request;
}

TEST(InputPipe, WhatIsWrittenArrivesInOrderAndClosingIsTheEnd) {
  Program program("ask 이름: \nreadline\nstdin");
  auto spawned = platform::spawn(withInput(program));
  ASSERT_TRUE(spawned.ok()) << spawned.failure.reason.error;
  ASSERT_NE(spawned.value.in, nullptr);
  const std::string text = "파로\nsecond\r\nrest";
  EXPECT_TRUE(spawned.value.in->write(text.data(), text.size()));
  spawned.value.in.reset();  // the end of the program's input
  EXPECT_EQ(readAll(spawned.value.out.get()), "이름: 파로\nsecond\n4\n");
  EXPECT_EQ(spawned.value.child->wait().code, 0);
}

TEST(InputPipe, ARunThatDidNotAskHasNoWriterAndReadsTheNullDevice) {
  Program program("stdin");
  auto spawned =
      platform::spawn(platform::SpawnRequest{program.path(), {}, "", platform::OutputMode::Combined});
  ASSERT_TRUE(spawned.ok()) << spawned.failure.reason.error;
  EXPECT_EQ(spawned.value.in, nullptr);
  EXPECT_EQ(readAll(spawned.value.out.get()), "0\n");
  spawned.value.child->wait();
}

TEST(InputPipe, AWriteToAProgramThatDoesNotReadIsBrokenOffByCancel) {
  Program program("out ready\nspin");
  auto spawned = platform::spawn(withInput(program));
  ASSERT_TRUE(spawned.ok()) << spawned.failure.reason.error;
  // Running for sure before it is ended: Wine may never close the output of
  // a process terminated while it is still starting.
  std::string seen;
  char buf[64];
  while (seen.find('\n') == std::string::npos) {
    const size_t n = spawned.value.out->read(buf, sizeof buf);
    ASSERT_GT(n, 0U) << seen;
    seen.append(buf, n);
  }
  EXPECT_EQ(seen, "ready\n");
  // Far more than any pipe holds: the write waits until it is cancelled.
  const std::string big(8 << 20, 'x');
  bool written = true;
  std::thread writer([&] { written = spawned.value.in->write(big.data(), big.size()); });
  spawned.value.in->cancel();
  writer.join();
  EXPECT_FALSE(written);
  EXPECT_FALSE(spawned.value.in->write("y", 1)) << "every later write fails too";
  EXPECT_TRUE(spawned.value.child->terminate());
  readAll(spawned.value.out.get());
  spawned.value.child->wait();
}

TEST(InputPipe, AWriteToAProgramThatHasEndedFailsWithoutHarm) {
  Program program("exit 0");
  auto spawned = platform::spawn(withInput(program));
  ASSERT_TRUE(spawned.ok()) << spawned.failure.reason.error;
  readAll(spawned.value.out.get());
  spawned.value.child->wait();
  const std::string text(1 << 20, 'x');
  EXPECT_FALSE(spawned.value.in->write(text.data(), text.size()));
}

#ifndef _WIN32
TEST(InputPipe, TheProgramHoldsTheReadEndAsDescriptorZeroAndNothingElse) {
  Program program("fds");
  auto spawned = platform::spawn(withInput(program));
  ASSERT_TRUE(spawned.ok()) << spawned.failure.reason.error;
  std::map<int, std::string> fds;
  std::istringstream lines(readAll(spawned.value.out.get()));
  for (std::string line; std::getline(lines, line);) {
    const auto space = line.find(' ');
    if (space != std::string::npos) fds[std::stoi(line.substr(0, space))] = line.substr(space + 1);
  }
  spawned.value.child->wait();
  ASSERT_EQ(fds.size(), 3U);
  EXPECT_TRUE(fds[0].starts_with("pipe:")) << fds[0];
  EXPECT_NE(fds[0], fds[1]);
}
#endif

}  // namespace
