#pragma once
// What the time limit did to one run, and what the run's pipes showed once
// the limit had passed: the exit status that the page gets. Shared by the
// run's thread, its two output readers and the deadline thread.
//
// The program's own status counts, except in two cases. The limit ended the
// running program: the status is 1. The limit found the program already
// ended while its output went on: if from then on a pipe was seen empty but
// still open, a process the program started holds it, and a status of 0
// reads as -1 (the program could not be ended in time). A reader that is
// only waiting for the page to take its lines holds nothing.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include "platform/process.hpp"
#include "run_deadlines.hpp"

class RunWatch {
 public:
  enum Stream : size_t { kOut = 0, kErr = 1 };

  // A read still waiting this long after the limit found the program ended
  // is a read on an empty pipe that some other process holds open. The
  // pause keeps a read that was just completing when the limit came from
  // counting.
  static constexpr std::chrono::milliseconds kPendingReadGrace{500};

  // The started program, before its deadline is added.
  void attach(std::shared_ptr<platform::Child> child);

  // On the deadline thread, when the limit passes. May add a later look at
  // reads then waiting.
  static void limitReached(const std::shared_ptr<RunWatch>& watch, Deadlines& deadlines);

  // Around each read of a stream, on its reader's thread.
  void beforeRead(Stream s, platform::PipeReader& pipe);
  void afterRead(Stream s);

  // The status the page gets. Nothing the limit finds afterwards counts.
  int64_t settle(const platform::ExitStatus& status);

 private:
  void checkPendingReads(const std::array<uint64_t, 2>& reads);

  struct Reader {
    bool inRead = false;
    uint64_t reads = 0;  // reads completed
  };

  std::mutex mu_;
  std::shared_ptr<platform::Child> child_;
  bool settled_ = false;
  bool terminated_ = false;  // the limit ended the running program
  bool lapsed_ = false;      // the limit found the program already ended
  bool held_ = false;        // since then, a pipe was seen empty but open
  std::array<Reader, 2> readers_{};
};
