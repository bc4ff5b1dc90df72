#pragma once
// What the time limit or a stop did to one program, and what its pipes
// showed once the limit had passed: the exit status that the page gets.
// Part of a Subprocess (subprocess.hpp), shared by its starting thread, its
// two output readers, the deadline thread and a connection that stops it.
// It owns the started child.
//
// The program's own status counts, except in two cases. The limit or a stop
// ended the running program: the status is 1. The limit found the program
// already ended while its output went on: if from then on a pipe was seen
// empty but still open, a process the program started holds it, and a
// status of 0 reads as -1 (the program could not be ended in time). A reader
// that is only waiting for the page to take its lines holds nothing.
//
// A stop ends the program with everything it started, and so does the
// limit when endTreeAtLimit (given at construction, may be null) is true
// when the limit comes: when anything of the run still ran (the program, or
// a process it started), the status is 1. A program that had ended by
// itself, with nothing of it left, keeps its own status.
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "output_stream.hpp"
#include "platform/process.hpp"

// Who ended a program: it ended by itself, or the agent ended it.
enum class EndedBy { Itself, TimeLimit, Stop };

struct RunEnd {
  int64_t code = 0;
  EndedBy by = EndedBy::Itself;
};

class RunWatch {
 public:
  // Reads completed on each stream so far, by streamIndex().
  using ReadCounts = std::array<uint64_t, kOutputStreams>;

  // A read still waiting this long after the limit found the program ended
  // is a read on an empty pipe that some other process holds open. The
  // pause keeps a read that was just completing when the limit came from
  // counting.
  static constexpr std::chrono::milliseconds kPendingReadGrace{500};

  // endTreeAtLimit, when given, must be readable until settle().
  explicit RunWatch(const std::atomic<bool>* endTreeAtLimit = nullptr) : endTreeAtLimit_(endTreeAtLimit) {}

  // The started program. A stop that came before it ends it at once.
  void attach(std::shared_ptr<platform::Child> child);

  // When the time limit passes. Returns the reads to look at again after
  // kPendingReadGrace (checkPendingReads) when some were waiting then.
  std::optional<ReadCounts> limitReached();
  // That later look: a read still waiting since then is on a held pipe.
  void checkPendingReads(const ReadCounts& reads);

  // Ends the program now if it runs, or as soon as it is attached.
  void stop();

  // Around each read of a stream, on its reader's thread.
  void beforeRead(OutputStream stream, platform::PipeReader& pipe);
  void afterRead(OutputStream stream);

  // Waits for the attached program and reaps it, then settles.
  RunEnd waitAndSettle();
  // The status the page gets, and who ended the program. Nothing the limit
  // or a stop finds afterwards counts.
  RunEnd settle(const platform::ExitStatus& status);

 private:
  // Under mu_: ends the running program, and says whether it was running.
  bool terminate(EndedBy by);
  // Under mu_: ends the program and everything it started, and says
  // whether anything of it still ran.
  bool endTree(EndedBy by);

  const std::atomic<bool>* const endTreeAtLimit_;
  struct Reader {
    bool inRead = false;
    uint64_t reads = 0;  // reads completed
  };

  std::mutex mu_;
  std::shared_ptr<platform::Child> child_;
  bool settled_ = false;
  bool stopAsked_ = false;             // a stop came before the program started
  std::optional<EndedBy> terminated_;  // the limit or a stop ended the running program
  bool lapsed_ = false;                // the limit found the program already ended
  bool held_ = false;                  // since then, a pipe was seen empty but open
  std::array<Reader, kOutputStreams> readers_{};
};
