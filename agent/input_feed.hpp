#pragma once
// What a page types for one interactive run, on its way to the program's
// standard input. The connection loop hands text over and returns at once;
// a thread of the run's own writes it, and waits while the program does
// not read. What waits here is bounded: past kMaxHeld the input is closed,
// so the program reads the end of its input rather than a text with a hole
// in it.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/process.hpp"

class InputFeed {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr size_t kMaxHeld = size_t{1} << 20;

  enum class Offer {
    Taken,       // on its way
    Overflowed,  // more than kMaxHeld would wait: the input has been closed now
    Closed,      // the input was closed already: dropped
  };

  // From the connection loop. Text taken counts as the page's last input
  // (at now) unless it is empty.
  Offer offer(std::string_view text, Clock::time_point now);
  // The page has no more to say: the program reads the end of its input
  // once what waits is written.
  void end();
  // Drops what waits and closes the input now (a write under way is broken
  // off). For a run that is over, and for a stop.
  void abandon();

  // When the page last gave text that was taken.
  std::optional<Clock::time_point> lastInput() const;

  // The program's end of the pipe once it has started; null when it did
  // not start (then pump() returns at once).
  void attach(std::unique_ptr<platform::PipeWriter> pipe);
  // The writing thread's work: waits for attach(), writes what comes, and
  // closes the pipe when the input ends, is closed, or the program's side
  // has gone.
  void pump();

 private:
  // Under mu_: drops what waits and breaks off a write under way.
  void closeLocked();

  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::string waiting_;  // taken, not yet handed to a write
  size_t held_ = 0;      // waiting_ and the write under way
  bool attached_ = false;
  bool ended_ = false;
  bool closed_ = false;
  std::unique_ptr<platform::PipeWriter> pipe_;
  std::optional<Clock::time_point> lastInput_;
};
