// The exit status a run reports when its time limit comes: 1 when the limit
// ended the program, -1 (for a status of 0) only when a pipe was seen empty
// but held open after the program had ended, and the program's own status
// otherwise, a page that reads slowly included.
#include "run_watch.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <thread>

namespace {

using platform::PipeState;

class FakeChild : public platform::Child {
 public:
  explicit FakeChild(bool running) : running_(running) {}
  bool terminate() override {
    ++terminations;
    const bool ended = running_;
    running_ = false;
    return ended;
  }
  platform::ExitStatus wait() override { return {true, 0}; }
  int terminations = 0;

 private:
  bool running_;
};

class FakePipe : public platform::PipeReader {
 public:
  explicit FakePipe(PipeState seen) : state(seen) {}
  size_t read(char*, size_t) override { return 0; }
  PipeState probe() override { return state; }
  PipeState state;
};

struct WatchedRun {
  explicit WatchedRun(bool running) : child(std::make_shared<FakeChild>(running)) {
    watch->attach(child);
    EXPECT_TRUE(deadlines.start().ok());
  }
  void limit() { RunWatch::limitReached(watch, deadlines); }
  // One whole read of a stream: its look at the pipe, then the read.
  void read(RunWatch::Stream s, PipeState state) {
    FakePipe pipe(state);
    watch->beforeRead(s, pipe);
    watch->afterRead(s);
  }

  Deadlines deadlines;
  std::shared_ptr<FakeChild> child;
  std::shared_ptr<RunWatch> watch = std::make_shared<RunWatch>();
};

const platform::ExitStatus kZero{true, 0};
const platform::ExitStatus kThree{true, 3};

TEST(RunWatch, TheLimitEndingTheProgramGivesOne) {
  WatchedRun run(/*running=*/true);
  run.read(RunWatch::kOut, PipeState::EmptyOpen);  // before the limit: a running program's quiet pipe
  run.limit();
  EXPECT_EQ(run.child->terminations, 1);
  EXPECT_EQ(run.watch->settle({true, 128 + 9}), 1);
}

TEST(RunWatch, WhatTheReadersSeeOnceTheLimitFoundTheProgramEnded) {
  const struct {
    const char* name;
    PipeState seen;
    int64_t forZero;
    int64_t forThree;
  } cases[] = {
      {"lines still waiting in the pipe (a slow page)", PipeState::HasData, 0, 3},
      {"the pipe at its end", PipeState::Ended, 0, 3},
      {"nothing to tell", PipeState::Unknown, 0, 3},
      {"empty but held open", PipeState::EmptyOpen, -1, 3},
  };
  for (const auto& c : cases) {
    for (const auto& [status, expected] : {std::pair{kZero, c.forZero}, std::pair{kThree, c.forThree}}) {
      WatchedRun run(/*running=*/false);
      run.read(RunWatch::kOut, PipeState::EmptyOpen);  // before the limit: does not count
      run.limit();
      run.read(RunWatch::kErr, c.seen);
      EXPECT_EQ(run.watch->settle(status), expected) << c.name << ", status " << status.code;
    }
  }
}

TEST(RunWatch, AReadStillWaitingAfterThePauseMeansAHeldPipe) {
  WatchedRun run(/*running=*/false);
  FakePipe pipe(PipeState::EmptyOpen);
  run.watch->beforeRead(RunWatch::kOut, pipe);  // waits from before the limit
  run.limit();
  std::this_thread::sleep_for(RunWatch::kPendingReadGrace + std::chrono::milliseconds(300));
  run.watch->afterRead(RunWatch::kOut);  // the holder has gone
  EXPECT_EQ(run.watch->settle(kZero), -1);
}

TEST(RunWatch, AReadEndingWithinThePauseIsNoHeldPipe) {
  WatchedRun run(/*running=*/false);
  FakePipe pipe(PipeState::Ended);
  run.watch->beforeRead(RunWatch::kOut, pipe);
  run.limit();
  run.watch->afterRead(RunWatch::kOut);  // was just completing
  run.read(RunWatch::kOut, PipeState::Ended);
  std::this_thread::sleep_for(RunWatch::kPendingReadGrace + std::chrono::milliseconds(300));
  EXPECT_EQ(run.watch->settle(kZero), 0);
}

TEST(RunWatch, NothingCountsOnceSettled) {
  WatchedRun run(/*running=*/true);
  EXPECT_EQ(run.watch->settle(kThree), 3);
  run.limit();
  EXPECT_EQ(run.child->terminations, 0) << "a reaped program is not touched";
  EXPECT_EQ(run.watch->settle({false, 0}), -1) << "a failed wait";
}

}  // namespace
