// The deadline service: one thread calls each entry once at its time, in
// order of time, and a cancelled entry is never called.
#include "run_deadlines.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = Deadlines::Clock;

// What the entries did, in order, from whichever thread they ran on.
struct Log {
  std::mutex mu;
  std::condition_variable changed;
  std::vector<std::string> calls;
  std::vector<std::thread::id> threads;

  void add(const std::string& call) {
    std::lock_guard<std::mutex> lock(mu);
    calls.push_back(call);
    threads.push_back(std::this_thread::get_id());
    changed.notify_all();
  }
  bool waitFor(size_t n) {
    std::unique_lock<std::mutex> lock(mu);
    return changed.wait_for(lock, 10s, [&] { return calls.size() >= n; });
  }
};

// Holds the service's thread inside an entry until opened, so that a test
// can add and cancel entries while none of them can be called, however
// long the test's own thread is paused in between.
struct Gate {
  std::mutex mu;
  std::condition_variable changed;
  bool entered = false;
  bool open = false;

  void holdService(Deadlines& deadlines) {
    deadlines.add(Clock::now() - 10s, [this] {
      std::unique_lock<std::mutex> lock(mu);
      entered = true;
      changed.notify_all();
      changed.wait(lock, [&] { return open; });
    });
    std::unique_lock<std::mutex> lock(mu);
    changed.wait(lock, [&] { return entered; });
  }
  void release() {
    std::lock_guard<std::mutex> lock(mu);
    open = true;
    changed.notify_all();
  }
};

TEST(Deadlines, CallsEachEntryOnceAtItsTimeInOrderOnOneThread) {
  Deadlines deadlines;
  ASSERT_TRUE(deadlines.start().ok());
  ASSERT_TRUE(deadlines.start().ok()) << "a second start keeps the running thread";
  Log log;
  Gate gate;
  gate.holdService(deadlines);
  const auto now = Clock::now();
  // Added out of order; two share a time and keep the order they were added in.
  deadlines.add(now + 150ms, [&] { log.add("c"); });
  deadlines.add(now + 50ms, [&] { log.add("a"); });
  deadlines.add(now + 100ms, [&] { log.add("b1"); });
  deadlines.add(now + 100ms, [&] { log.add("b2"); });
  deadlines.add(now - 1s, [&] { log.add("past"); });
  gate.release();
  ASSERT_TRUE(log.waitFor(5));
  const auto done = Clock::now();
  EXPECT_EQ(log.calls, (std::vector<std::string>{"past", "a", "b1", "b2", "c"}));
  EXPECT_GE(done - now, 150ms) << "nothing runs before its time";
  for (const auto& id : log.threads) EXPECT_EQ(id, log.threads[0]);
  EXPECT_NE(log.threads[0], std::this_thread::get_id());
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(log.calls.size(), 5u) << "each entry once";
}

TEST(Deadlines, CancelledEntryIsNeverCalledAndOthersStillAre) {
  Deadlines deadlines;
  ASSERT_TRUE(deadlines.start().ok());
  Log log;
  Gate gate;
  gate.holdService(deadlines);
  // Both are due by the time the gate opens; the cancelled one comes first.
  const auto now = Clock::now();
  const Deadlines::Id dropped = deadlines.add(now - 2s, [&] { log.add("cancelled"); });
  deadlines.add(now - 1s, [&] { log.add("kept"); });
  deadlines.cancel(dropped);
  deadlines.cancel(dropped);  // twice, and an id never given: no harm
  deadlines.cancel(12345);
  gate.release();
  ASSERT_TRUE(log.waitFor(1));
  EXPECT_EQ(log.calls, (std::vector<std::string>{"kept"}));
}

TEST(Deadlines, AnEntryMayAddAnotherAndAnEarlierAdditionWakesTheThread) {
  Deadlines deadlines;
  ASSERT_TRUE(deadlines.start().ok());
  Log log;
  const auto now = Clock::now();
  deadlines.add(now + 10s, [&] { log.add("late"); });
  // The thread sleeps toward the 10 s entry; these must not wait for it.
  deadlines.add(now + 20ms, [&] {
    log.add("first");
    deadlines.add(Clock::now() + 20ms, [&] { log.add("added by first"); });
  });
  ASSERT_TRUE(log.waitFor(2));
  EXPECT_LT(Clock::now() - now, 5s);
  EXPECT_EQ(log.calls, (std::vector<std::string>{"first", "added by first"}));
}

TEST(Deadlines, DestroyingTheServiceDropsWhatIsNotYetDue) {
  Log log;
  {
    Deadlines deadlines;
    ASSERT_TRUE(deadlines.start().ok());
    deadlines.add(Clock::now() + 10s, [&] { log.add("never"); });
  }
  EXPECT_TRUE(log.calls.empty());
}

}  // namespace
