#include "log_queue.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/thread.hpp"

namespace {

// Stands in for standard error: keeps what is written, and can be made to
// stop taking output until it is opened again, as a paused console does.
class Output {
 public:
  void write(std::string_view text) {
    std::unique_lock<std::mutex> lock(mu_);
    // Counted and announced before the wait for opening, so awaitWrites returns while this write
    // is still stuck.
    ++writes_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
    text_ += text;
  }
  void close() {
    std::lock_guard<std::mutex> lock(mu_);
    open_ = false;
  }
  void open() {
    std::lock_guard<std::mutex> lock(mu_);
    open_ = true;
    changed_.notify_all();
  }
  // Waits until the writer is inside a write.
  void awaitWrites(int count) {
    std::unique_lock<std::mutex> lock(mu_);
    changed_.wait(lock, [&] { return writes_ >= count; });
  }
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<std::string> result;
    std::istringstream in(text_);
    for (std::string line; std::getline(in, line);) result.push_back(line);
    return result;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::string text_;
  int writes_ = 0;
  bool open_ = true;
};

// Refuses to start a thread, which puts the queue in its direct mode.
Result<> noThread(void (*)(void*), void*) { return Result<>::failure("no thread"); }

LogQueue::Write into(Output& out) {
  return [&out](std::string_view text) { out.write(text); };
}

// All lines of the same size: "line 0 0042\n".
std::string line(int thread, int n) {
  char text[32];
  std::snprintf(text, sizeof text, "line %d %04d\n", thread, n);
  return text;
}

TEST(LogQueue, LinesFromManyThreadsComeOutWholeAndInTheOrderEachLoggedThem) {
  Output out;
  // The 4 x 500 lines of 12 bytes make 24,000 bytes, well under the bound, so none may be dropped.
  LogQueue queue(into(out), platform::startSystemThread, 1 << 20);
  constexpr int kThreads = 4;
  constexpr int kLines = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&queue, t] {
      for (int n = 0; n < kLines; ++n) queue.add(line(t, n));
    });
  }
  for (std::thread& t : threads) t.join();
  queue.flush();
  std::vector<int> next(kThreads, 0);
  const std::vector<std::string> lines = out.lines();
  ASSERT_EQ(lines.size(), size_t{kThreads * kLines});
  for (const std::string& text : lines) {
    int t = -1;
    int n = -1;
    ASSERT_EQ(std::sscanf(text.c_str(), "line %d %d", &t, &n), 2) << text;
    ASSERT_EQ(n, next[static_cast<size_t>(t)]++) << text;
  }
}

TEST(LogQueue, AStalledOutputNeverHoldsBackTheLoggerAndDroppedLinesAreCountedLater) {
  Output out;
  const size_t lineSize = line(0, 0).size();
  LogQueue queue(into(out), platform::startSystemThread, 10 * lineSize);
  out.close();
  queue.add(line(0, 0));
  out.awaitWrites(1);                                    // the writer is stuck with the first line
  for (int n = 1; n <= 100; ++n) queue.add(line(0, n));  // returns, or the test hangs here
  out.open();
  queue.flush();
  queue.add(line(0, 101));
  queue.flush();

  const std::vector<std::string> lines = out.lines();
  ASSERT_EQ(lines.size(), 13u);
  for (int n = 0; n <= 10; ++n) EXPECT_EQ(lines[static_cast<size_t>(n)] + "\n", line(0, n));
  EXPECT_TRUE(std::regex_match(
      lines[11], std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} 로그 출력이 밀려 90줄을 버렸습니다)")))
      << lines[11];
  EXPECT_EQ(lines[12] + "\n", line(0, 101));
}

TEST(LogQueue, FlushWaitsForALineTheWriterIsStillWriting) {
  Output out;
  LogQueue queue(into(out), platform::startSystemThread, 1024);
  out.close();
  queue.add(line(0, 0));
  out.awaitWrites(1);
  std::thread opener([&out] {
    // Gives flush time to begin while the write is stuck; a flush that returned early would find
    // no line.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    out.open();
  });
  queue.flush();
  EXPECT_EQ(out.lines().size(), 1u);
  opener.join();
}

TEST(LogQueue, WithoutAThreadEachLineIsWrittenAtOnce) {
  Output out;
  LogQueue queue(into(out), noThread, 1024);
  queue.add(line(0, 0));
  // Read before any flush: the add itself must have written the line.
  EXPECT_EQ(out.lines().size(), 1u);
  queue.add(line(0, 1));
  queue.flush();
  EXPECT_EQ(out.lines(), (std::vector<std::string>{"line 0 0000", "line 0 0001"}));
}

}  // namespace
