#pragma once
// The one way the agent keeps a kind of log line from drowning the log:
// lines past a limit are left out and counted, and the next line that
// passes says how many. Two limits use it: a rate (refused connections,
// connections dropped for want of a thread: a burst passes, then one line
// per interval) and the room of the log's own queue (log_queue.hpp, while
// the console takes nothing).
#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>

// Lines left out since the last one that passed. Not synchronised: its
// owner's lock guards it.
class LeftOutLines {
 public:
  void leaveOut() { ++count_; }
  // How many were left out since the last call; counting starts again.
  size_t take() {
    const size_t n = count_;
    count_ = 0;
    return n;
  }

 private:
  size_t count_ = 0;
};

// A burst of lines passes, then one per interval; a quiet spell gives the
// burst back. So a learner refused now and then still sees every reason,
// and a flood of connections writes a line a second. Safe to share between
// threads.
class LogRateLimit {
 public:
  using Clock = std::chrono::steady_clock;

  LogRateLimit(size_t burst, Clock::duration interval) : burst_(burst), interval_(interval) {}

  // Whether a line may be written at `now`: nothing when it must be left
  // out, otherwise how many were left out before it.
  std::optional<size_t> admit(Clock::time_point now);

 private:
  const size_t burst_;
  const Clock::duration interval_;
  std::mutex mu_;
  size_t allowance_ = 0;
  bool started_ = false;
  Clock::time_point refilled_{};
  LeftOutLines leftOut_;
};

// A line with the count of those of its kind left out before it, if any.
std::string withLeftOut(const std::string& line, size_t left);

// Logs a line (log.hpp) when the limit lets it pass, with the count of
// those left out before it.
void logLimited(LogRateLimit& limit, const std::string& line);
