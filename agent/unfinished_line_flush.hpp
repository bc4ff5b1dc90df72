#pragma once
// For a run that reads what the page types: a line the program has begun
// and not ended is sent as it is once it has waited kWait, as a terminal
// shows a prompt before the program reads the answer. The rest of the line
// follows in later messages, as it comes. A thread of the run's own does
// the waiting, since the readers wait in their reads.
#include <array>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "line_splitter.hpp"
#include "outbound.hpp"

class UnfinishedLineFlush {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kWait{50};

  // out must outlive this.
  explicit UnfinishedLineFlush(Outbound& out) : out_(out) {}

  // A stream's reader holds the turn while it feeds its splitter and sends
  // what completed, then calls note(); so a flush never comes between a
  // stream's bytes and their lines.
  std::unique_lock<std::mutex> turn() { return std::unique_lock<std::mutex>(mu_); }
  // Under the turn: the stream's splitter after a feed. A line left
  // unfinished is flushed kWait after it began waiting.
  void note(OutputStream stream, LineSplitter& splitter);
  // Under the turn: the stream has ended, and its splitter goes.
  void forget(OutputStream stream);

  // The flushing thread's work, until stop().
  void run();
  void stop();

 private:
  struct Waiting {
    LineSplitter* splitter = nullptr;
    std::optional<Clock::time_point> since;  // an unfinished line waits since then
  };

  Outbound& out_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::array<Waiting, kOutputStreams> streams_{};
  bool stopping_ = false;
};
