#pragma once
// A program the agent starts and supervises to its end: the child, its
// pipes and their readers, its time limit, a stop from its page, and the
// status it ended with. A run is one, and so is a compile.
//
// One thread calls start(), readOutput() and finish() in that order, and
// must be the one that waits: on Linux the child dies with the thread that
// started it. With output passed on as lines and two pipes, standard error
// is read on a thread of the unit's own, had before the program starts; a
// program that could not be read or limited is not started at all.
// stop() may come from any thread at any time.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "input_feed.hpp"
#include "outbound.hpp"
#include "platform/process.hpp"
#include "platform/thread.hpp"
#include "result.hpp"
#include "run_deadlines.hpp"
#include "run_watch.hpp"
#include "unfinished_line_flush.hpp"

class Subprocess : public std::enable_shared_from_this<Subprocess> {
 public:
  struct Options {
    platform::SpawnRequest request{};
    // None: it runs as long as it likes.
    std::optional<std::chrono::steady_clock::duration> timeLimit{};
    // When given and true at the time limit, the limit ends the program
    // with everything it started (RunWatch); it must be readable until
    // finish() returns.
    const std::atomic<bool>* endTreeAtLimit = nullptr;
    // Where the output goes, line by line as it comes; it must outlive the
    // unit. Null: the output of the one pipe (OutputMode::Combined) is kept
    // whole and finish() returns it.
    Outbound* lines = nullptr;
  };

  struct End {
    RunEnd status;       // the status the page hears, and who ended the program
    std::string output;  // everything it wrote, when kept whole
  };

  // Shared: a connection that may stop it holds it too. Its time limit holds
  // only a weak pointer, so a deadline never keeps an ended unit alive.
  static std::shared_ptr<Subprocess> create(Options options);
  ~Subprocess();
  Subprocess(const Subprocess&) = delete;
  Subprocess& operator=(const Subprocess&) = delete;

  // Starts the program. Nothing when it started; otherwise why not, its
  // error reading "start <program>: <system message>" (or as spawn() words
  // it), with spawn()'s hint when Windows refused the start.
  std::optional<platform::StartFailure> start();
  // Reads the program's output until every stream has ended.
  void readOutput();
  // Waits for the program and reaps it; its time limit goes with it.
  End finish();

  // Ends the program forcibly, with everything it started, if the run still
  // goes (status 1, as the time limit does); one not yet started is ended
  // as soon as it starts. Its input, if it has one, is closed.
  void stop();

  // Interactive (request.withInput): where the page's input goes, and the
  // time limit counts from the later of the start and the page's last
  // input, under a ceiling; its unfinished lines are shown after a moment
  // (with output passed on as lines). Null for any other program.
  InputFeed* input() { return input_.get(); }

 private:
  explicit Subprocess(Options options);
  void read(platform::PipeReader& pipe, OutputStream stream);
  void handOverErrPipe();
  platform::PipeReader* awaitErrPipe();
  void releaseHelpers();
  void onLimit();
  void arm(Deadlines::Clock::time_point when, std::function<void(Subprocess&)> due);

  Options options_;
  RunWatch watch_;  // owns the child once started
  std::unique_ptr<platform::PipeReader> out_;
  std::unique_ptr<platform::PipeReader> err_;
  std::string output_;  // when kept whole

  // Standard error's reader waits for its pipe (or for word that there is
  // none) from before the program starts.
  std::mutex errMu_;
  std::condition_variable errGiven_;
  bool errHandedOver_ = false;
  platform::Thread errReader_;

  // The one entry this unit keeps in the deadline service: the limit, then
  // possibly a later look at reads that were waiting when it came.
  std::mutex deadlineMu_;
  Deadlines* deadlines_ = nullptr;
  std::optional<Deadlines::Id> deadline_;
  bool finished_ = false;
  Deadlines::Clock::time_point startedAt_{};

  // An interactive program's input, written on a thread of its own, and
  // its unfinished lines, flushed by another.
  std::unique_ptr<InputFeed> input_;
  std::unique_ptr<UnfinishedLineFlush> flush_;
  platform::Thread inputWriter_;
  platform::Thread flusher_;
};

// The units of one connection that are still going, so that its page can
// stop them.
class SubprocessSet {
 public:
  using Id = uint64_t;
  // The id takes the unit out again.
  Id add(std::shared_ptr<Subprocess> unit);
  void remove(Id id);
  void stopAll();
  // The interactive unit started last that is still going; null if none.
  std::shared_ptr<Subprocess> latestInteractive();
  // The page has gone: each interactive unit's input ends once what waits
  // is written.
  void endAllInput();
  // Whether any unit is still going.
  bool empty();

 private:
  std::mutex mu_;
  Id nextId_ = 0;
  std::vector<std::pair<Id, std::shared_ptr<Subprocess>>> running_;
};
