#pragma once
// Running a built program under a time limit, its output streamed line by
// line. A run knows only where its messages go (Outbound), not who hears
// them, and what its connection asked of its runs (ConnectionRuns).
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "outbound.hpp"
#include "subprocess.hpp"

inline constexpr std::chrono::seconds kMaxRunTime{30};

// A connection's side of its runs: the programs still going, which its page
// may stop, and whether the page said hello. Only a page that did hears why
// the agent ended a run, and gets a run_exit for a run that could not start.
class ConnectionRuns {
 public:
  // A hello, with the words it asked for (space-separated). Each hello sets
  // the words anew; words the agent does not know are ignored.
  void noteHello(std::string_view words);
  bool saidHello() const { return hello_; }
  // The same, for a run's limit to read when it comes (Subprocess::Options).
  const std::atomic<bool>* helloFlag() const { return &hello_; }
  // The page asked for many lines per output message.
  bool wantsBatches() const { return batch_; }
  SubprocessSet& running() { return running_; }
  // Whether this page's last compile failed: a run that then finds no
  // program says so, rather than blaming another page or a scanner.
  void noteCompile(bool succeeded) { lastCompileFailed_ = !succeeded; }
  bool lastCompileFailed() const { return lastCompileFailed_; }

 private:
  std::atomic<bool> hello_{false};
  std::atomic<bool> batch_{false};
  std::atomic<bool> lastCompileFailed_{false};
  SubprocessSet running_;
};

// The run_exit data of a run that could not start.
inline constexpr const char* kStartFailed = "start_failed";

// Tells the page that a run could not start: the reason as a stderr message
// (text ends with a line feed), the hint when the system gave one, then,
// for a page that said hello, a run_exit.
void sendStartFailure(Outbound& out, const ConnectionRuns& runs, const std::string& text,
                      const std::string& hint = {});

// Runs exePath to its end, the time limit or a stop, sending each output
// line as a stdout or stderr message and then run_exit with the exit
// status. A program that cannot be started gets sendStartFailure instead.
// An interactive run reads what its page types (Subprocess::input()).
void runProgram(const std::string& exePath, Outbound& out, ConnectionRuns& runs,
                std::chrono::steady_clock::duration timeLimit = kMaxRunTime, bool interactive = false);

// Starts runProgram on a thread of its own and returns at once; the run
// holds out and runs until it ends, and is among runs' running programs
// from now on. Without a thread for it the program is not started, and the
// page hears why, as from a failed start.
void startRun(const std::string& exePath, const std::shared_ptr<Outbound>& out,
              const std::shared_ptr<ConnectionRuns>& runs, bool interactive = false);
