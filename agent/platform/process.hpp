#pragma once
// Starting child processes, reading their output pipes, waiting for and
// terminating them. One interface; process_posix.cpp and process_win32.cpp
// implement it.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/files.hpp"
#include "result.hpp"

namespace platform {

// What a pipe holds at one moment, seen without waiting.
enum class PipeState {
  HasData,    // a read returns data at once
  Ended,      // empty, and every writer has closed it: a read returns 0 at once
  EmptyOpen,  // empty, but some process still holds a write end: a read would wait
  Unknown,    // the system would not say
};

// The read end of a child's output pipe. Closed when destroyed.
class PipeReader {
 public:
  virtual ~PipeReader() = default;
  // Reads up to size bytes into buf. Returns the number read; 0 means the
  // stream has ended (every writer closed it) or reading failed.
  virtual size_t read(char* buf, size_t size) = 0;
  // Looks at the pipe without waiting and without taking anything from it.
  // Call it from the thread that reads, never during another thread's
  // read: on Windows I/O on a synchronous handle is serialised, so the look
  // would wait behind that read.
  virtual PipeState probe() = 0;
};

// The write end of a child's standard input, when it was asked for. Closed
// when destroyed: the program then reads the end of its input.
class PipeWriter {
 public:
  virtual ~PipeWriter() = default;
  // Writes all of data, waiting while the pipe is full. False when the
  // program's side has gone, writing failed, or cancel() was called; part
  // of data may have been written then.
  virtual bool write(const char* data, size_t size) = 0;
  // From any thread: a write under way returns false at once, and every
  // later one too. The end stays open until the writer is destroyed.
  virtual void cancel() = 0;
};

enum class OutputMode {
  Combined,  // one pipe serves as both standard output and standard error
  Separate,  // one pipe each
};

struct SpawnRequest {
  std::string program;            // path of the executable file
  std::vector<std::string> args;  // arguments after the program name
  std::string workDir;            // working directory; empty: the agent's own
  OutputMode output = OutputMode::Separate;
  // When set (POSIX), the program is started only if the file at its path,
  // opened without following a link, is this very file: the one a compile
  // produced, not one put in its place since, and only while nobody but
  // root and we can change the directories on the way to it. The start
  // fails otherwise.
  std::optional<FileIdentity> sameFileAs = std::nullopt;
  // A pipe as standard input (Spawned::in) instead of the null device.
  bool withInput = false;
};

struct ExitStatus {
  bool waited = false;  // false: waiting failed
  // The exit status as the page sees it: on Windows the exit code taken as an
  // unsigned 32-bit number; on POSIX the exit status, or 128 + the signal
  // number for a process killed by a signal.
  int64_t code = 0;
};

// A started child process. terminate() and wait() may be called from
// different threads; the process is never confused with a later one that
// reuses its id.
class Child {
 public:
  virtual ~Child() = default;
  // Ends the process forcibly (exit status 1 on Windows, SIGKILL on POSIX).
  // Returns true only when this call ended a process that was still running;
  // false when it had already exited or could not be terminated.
  virtual bool terminate() = 0;
  // Ends the process and everything it started that can still be found
  // (see spawn() for what can escape). Returns true when this call ended
  // the process or any process of its tree that was still running.
  virtual bool terminateTree() = 0;
  // Waits until the process has ended, and reaps it.
  virtual ExitStatus wait() = 0;
};

struct Spawned {
  std::shared_ptr<Child> child;
  std::unique_ptr<PipeReader> out;  // standard output (and error when Combined)
  std::unique_ptr<PipeReader> err;  // standard error; null when Combined
  std::unique_ptr<PipeWriter> in;   // standard input; null unless asked for
  // Set, with the system's message, the first time in the agent's life that
  // a child could not be bound to the agent's life (Windows: it could not
  // join the agent's job). The child runs all the same; saying so is the
  // caller's business.
  std::string unbound;
};

// Why a program did not start. A start has a shape of its own because of
// one Windows case: a start that Windows refused may leave a learner stuck
// with the system's message alone.
struct StartFailure {
  // What failed, as the step that failed reports it: "start <program>:
  // <system message>", or the pipe or thread the start needed.
  Result<> reason{};
  // Set only for a program start that Windows refused where the system's
  // message alone would leave a learner stuck (start_hint.hpp): one Korean
  // line on what happened and what to do, said after the reason. Empty
  // otherwise.
  std::string hint{};
};

// What spawn() returns: the started program, or why it did not start.
struct SpawnResult {
  Spawned value{};         // meaningful only when ok()
  StartFailure failure{};  // meaningful only when not ok()
  bool ok() const { return value.child != nullptr; }
};

// Starts a process with the agent's environment and the null device (or,
// when asked, a pipe of its own) as standard input. The child gets no
// console, window or process group of its own (on Windows, an agent without a console gives it a windowless
// one), and inherits nothing but its three standard handles. It does not outlive the agent: on Windows it
// joins the agent's job (child_processes.hpp); on Linux it is killed when the thread that called spawn()
// ends, so that thread must wait for it. On failure the reason's error reads
// "<operation> <path>: <system message>".
//
// Everything the child starts can be ended with it (terminateTree). On
// Windows each child gets a job of its own, nested in the agent's. On Linux
// the agent is the subreaper of what its children start (child_processes
// sets that up), and the tree is found in /proc: the child's descendants,
// and every process that holds one of its output pipes, with their
// descendants. A process that has left both (closed its pipes and been
// orphaned before the tree was ended) escapes until the agent ends.
SpawnResult spawn(const SpawnRequest& request);

}  // namespace platform
