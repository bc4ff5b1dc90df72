// The exit status a run reports when its time limit or a stop comes: 1 when
// either ended the program, -1 (for a status of 0) only when a pipe was seen
// empty but held open after the program had ended, and the program's own
// status otherwise, a page that reads slowly included.
#include "run_watch.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>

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
  // The tree: the program and, when given, a helper that holds its pipes.
  bool terminateTree() override {
    ++treeTerminations;
    const bool ended = running_ || helper;
    running_ = false;
    helper = false;
    return ended;
  }
  platform::ExitStatus wait() override { return {true, 0}; }
  int terminations = 0;
  int treeTerminations = 0;
  bool helper = false;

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
  explicit WatchedRun(bool running, bool attached = true) : child(std::make_shared<FakeChild>(running)) {
    if (attached) watch->attach(child);
  }
  // The limit passes; what it asks to look at again is kept for lookAgain().
  void limit() { pending = watch->limitReached(); }
  // The look a moment later, when the limit asked for one.
  void lookAgain() {
    if (pending) watch->checkPendingReads(*pending);
  }
  // One whole read of a stream: its look at the pipe, then the read.
  void read(OutputStream s, PipeState state) {
    FakePipe pipe(state);
    watch->beforeRead(s, pipe);
    watch->afterRead(s);
  }

  std::shared_ptr<FakeChild> child;
  std::shared_ptr<RunWatch> watch = std::make_shared<RunWatch>();
  std::optional<RunWatch::ReadCounts> pending;
};

void expectEnd(const RunEnd& end, int64_t code, EndedBy by, const char* what) {
  EXPECT_EQ(end.code, code) << what;
  EXPECT_EQ(end.by, by) << what;
}

const platform::ExitStatus kZero{true, 0};
const platform::ExitStatus kThree{true, 3};

TEST(RunWatch, TheLimitEndingTheProgramGivesOne) {
  WatchedRun run(/*running=*/true);
  run.read(OutputStream::Stdout, PipeState::EmptyOpen);  // before the limit: a running program's quiet pipe
  run.limit();
  EXPECT_EQ(run.child->terminations, 1);
  EXPECT_FALSE(run.pending) << "nothing to look at again";
  expectEnd(run.watch->settle({true, 128 + 9}), 1, EndedBy::TimeLimit, "killed by the limit");
}

// A stop ends the program as the limit does, whenever it comes, and the
// first of the two to end it is the one the page hears of.
TEST(RunWatch, AStopEndsTheProgramAsTheLimitDoes) {
  {
    WatchedRun run(/*running=*/true);
    run.watch->stop();
    run.limit();
    EXPECT_EQ(run.child->treeTerminations, 1);
    EXPECT_EQ(run.child->terminations, 0) << "the stop ended the whole tree; the limit found nothing to do";
    expectEnd(run.watch->settle({true, 128 + 9}), 1, EndedBy::Stop, "stopped, then the limit");
  }
  {
    WatchedRun run(/*running=*/true, /*attached=*/false);
    run.watch->stop();
    EXPECT_EQ(run.child->terminations, 0);
    run.watch->attach(run.child);
    EXPECT_EQ(run.child->treeTerminations, 1) << "a stop before the start ends the program once started";
    expectEnd(run.watch->settle({true, 128 + 9}), 1, EndedBy::Stop, "stopped before it started");
  }
  {
    WatchedRun run(/*running=*/true);
    run.limit();
    run.watch->stop();
    EXPECT_EQ(run.child->terminations, 1);
    EXPECT_EQ(run.child->treeTerminations, 0);
    expectEnd(run.watch->settle({true, 128 + 9}), 1, EndedBy::TimeLimit, "the limit, then a stop");
  }
  {
    WatchedRun run(/*running=*/false);
    run.watch->stop();
    expectEnd(run.watch->settle(kThree), 3, EndedBy::Itself,
              "stopped after it had ended, nothing of it left");
  }
  {
    WatchedRun run(/*running=*/false);
    run.child->helper = true;
    run.watch->stop();
    expectEnd(run.watch->settle(kThree), 1, EndedBy::Stop, "stopped while a helper held its output");
  }
}

// With endTreeAtLimit true when the limit comes (a page that said hello),
// the limit ends the whole run as a stop does; false, only the program.
TEST(RunWatch, TheLimitEndsTheTreeOnlyWhenAskedAtThatMoment) {
  const struct {
    const char* name;
    bool tree;
    bool running;
    bool helper;
    int64_t code;
    EndedBy by;
    int terminations;
    int treeTerminations;
  } cases[] = {
      {"tree, program running", true, true, false, 1, EndedBy::TimeLimit, 0, 1},
      {"tree, program ended, helper holds the output", true, false, true, 1, EndedBy::TimeLimit, 0, 1},
      {"tree, program ended, nothing left", true, false, false, 0, EndedBy::Itself, 0, 1},
      {"program only, running", false, true, true, 1, EndedBy::TimeLimit, 1, 0},
      {"program only, ended, helper left alone", false, false, true, 0, EndedBy::Itself, 1, 0},
  };
  for (const auto& c : cases) {
    std::atomic<bool> flag{false};
    auto child = std::make_shared<FakeChild>(c.running);
    child->helper = c.helper;
    RunWatch watch(&flag);
    watch.attach(child);
    flag = c.tree;  // read when the limit comes, not before
    watch.limitReached();
    expectEnd(watch.settle(kZero), c.code, c.by, c.name);
    EXPECT_EQ(child->terminations, c.terminations) << c.name;
    EXPECT_EQ(child->treeTerminations, c.treeTerminations) << c.name;
  }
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
      run.read(OutputStream::Stdout, PipeState::EmptyOpen);  // before the limit: does not count
      run.limit();
      run.read(OutputStream::Stderr, c.seen);
      run.lookAgain();
      EXPECT_EQ(run.watch->settle(status).code, expected) << c.name << ", status " << status.code;
    }
  }
}

TEST(RunWatch, AReadStillWaitingAtTheSecondLookMeansAHeldPipe) {
  WatchedRun run(/*running=*/false);
  FakePipe pipe(PipeState::EmptyOpen);
  run.watch->beforeRead(OutputStream::Stdout, pipe);  // waits from before the limit
  run.limit();
  ASSERT_TRUE(run.pending) << "a waiting read is looked at again";
  run.lookAgain();
  run.watch->afterRead(OutputStream::Stdout);  // the holder has gone
  EXPECT_EQ(run.watch->settle(kZero).code, -1);
}

TEST(RunWatch, AReadEndingBeforeTheSecondLookIsNoHeldPipe) {
  WatchedRun run(/*running=*/false);
  FakePipe pipe(PipeState::Ended);
  run.watch->beforeRead(OutputStream::Stdout, pipe);
  run.limit();
  run.watch->afterRead(OutputStream::Stdout);  // was just completing
  run.read(OutputStream::Stdout, PipeState::Ended);
  run.lookAgain();
  EXPECT_EQ(run.watch->settle(kZero).code, 0);
}

TEST(RunWatch, NothingCountsOnceSettled) {
  WatchedRun run(/*running=*/true);
  EXPECT_EQ(run.watch->settle(kThree).code, 3);
  run.limit();
  run.watch->stop();
  EXPECT_EQ(run.child->terminations, 0) << "a reaped program is not touched";
  expectEnd(run.watch->settle({false, 0}), -1, EndedBy::Itself, "a failed wait");
}

}  // namespace
