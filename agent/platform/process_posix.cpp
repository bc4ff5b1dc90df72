#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/error_text.hpp"
#include "platform/files.hpp"
#include "platform/limits.hpp"
#include "platform/owned_fd_posix.hpp"
#include "platform/process.hpp"
#include "platform/process_tree_posix.hpp"
#include "platform/workspace_dir.hpp"

extern char** environ;

namespace platform {

namespace {

class FdPipeReader : public PipeReader {
 public:
  explicit FdPipeReader(OwnedFd fd) : fd_(std::move(fd)) {}

  size_t read(char* buf, size_t size) override {
    for (;;) {
      ssize_t n = ::read(fd_.get(), buf, size);
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) return 0;
    }
  }

  PipeState probe() override {
    pollfd p{fd_.get(), POLLIN, 0};
    int rc;
    do {
      rc = ::poll(&p, 1, 0);
    } while (rc < 0 && errno == EINTR);
    if (rc == 0) return PipeState::EmptyOpen;
    if (rc < 0) return PipeState::Unknown;
    // Data left behind by writers that have gone comes with POLLIN and
    // POLLHUP together; it is still data.
    if ((p.revents & POLLIN) != 0) return PipeState::HasData;
    if ((p.revents & POLLHUP) != 0) return PipeState::Ended;
    return PipeState::Unknown;
  }

 private:
  OwnedFd fd_;
};

// The agent's end of a program's input: non-blocking, so that a write
// waits in poll() beside a wake-up pipe that cancel() writes to.
class FdPipeWriter : public PipeWriter {
 public:
  FdPipeWriter(OwnedFd fd, OwnedFd wakeRead, OwnedFd wakeWrite)
      : fd_(std::move(fd)), wakeRead_(std::move(wakeRead)), wakeWrite_(std::move(wakeWrite)) {}

  bool write(const char* data, size_t size) override {
    while (size > 0) {
      if (cancelled_.load()) return false;
      const ssize_t n = writeWithoutSigpipe(data, size);
      if (n > 0) {
        data += n;
        size -= static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return false;
      // Full: wait until the program takes some, or a cancel.
      pollfd p[2] = {{fd_.get(), POLLOUT, 0}, {wakeRead_.get(), POLLIN, 0}};
      if (::poll(p, 2, -1) < 0 && errno != EINTR) return false;
    }
    return true;
  }

  void cancel() override {
    cancelled_.store(true);
    const char wake = 1;
    ssize_t ignored = ::write(wakeWrite_.get(), &wake, 1);
    static_cast<void>(ignored);
  }

 private:
  // A write to a pipe whose reader has gone raises SIGPIPE, which would end
  // the agent. It is held back on this thread for the write and taken back
  // before it is let through again.
  ssize_t writeWithoutSigpipe(const char* data, size_t size) {
    sigset_t pipeSignal;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    sigset_t before;
    ::pthread_sigmask(SIG_BLOCK, &pipeSignal, &before);
    const ssize_t n = ::write(fd_.get(), data, size);
    const int error = errno;
    if (n < 0 && error == EPIPE) {
      const timespec noWait{};
      while (::sigtimedwait(&pipeSignal, nullptr, &noWait) < 0 && errno == EINTR) {
      }
    }
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    errno = error;
    return n;
  }

  OwnedFd fd_;
  OwnedFd wakeRead_;
  OwnedFd wakeWrite_;
  std::atomic<bool> cancelled_{false};
};

ExitStatus decodeStatus(int status) {
  if (WIFEXITED(status)) return {true, WEXITSTATUS(status)};
  // The shells' convention, so that a crash reads differently from an exit.
  if (WIFSIGNALED(status)) return {true, 128 + WTERMSIG(status)};
  return {false, 0};
}

// A pid names our child only until the child is reaped; after that the
// system may give it to any new process. So reaping and signalling happen
// under one lock, and nothing is signalled once the child has been reaped.
// Nothing else in the agent may reap children (no waitpid(-1), SIGCHLD not
// ignored). A child that is never waited for stays a zombie.
class PosixChild : public Child {
 public:
  PosixChild(pid_t pid, std::vector<uint64_t> pipeInodes) : pid_(pid), pipeInodes_(std::move(pipeInodes)) {}

  bool terminateTree() override {
    std::lock_guard<std::mutex> lock(mu_);
    if (reaped_) return false;
    return killRunTree(pid_, pipeInodes_);
  }

  bool terminate() override {
    std::lock_guard<std::mutex> lock(mu_);
    if (reaped_) return false;
    // Only a process still running counts as ended by us; one that has
    // exited (a zombie) would take the signal without complaint. A process
    // that exits between this check and the signal still counts: the window
    // is a few instructions wide.
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return false;
    if (info.si_pid != 0) return false;
    return ::kill(pid_, SIGKILL) == 0;
  }

  ExitStatus wait() override {
    // Block without reaping, so that terminate() can still run meanwhile
    // and the pid stays ours until the lock is held.
    siginfo_t info{};
    int rc;
    do {
      rc = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT);
    } while (rc != 0 && errno == EINTR);

    std::lock_guard<std::mutex> lock(mu_);
    if (reaped_) return status_;  // another wait() got there first
    if (rc != 0) return {false, 0};
    int status = 0;
    pid_t got;
    do {
      got = ::waitpid(pid_, &status, 0);
    } while (got < 0 && errno == EINTR);
    if (got != pid_) return {false, 0};
    reaped_ = true;
    status_ = decodeStatus(status);
    {
      std::unique_lock<std::mutex> spawnedLock = lockSpawned();
      forgetSpawned(pid_);
    }
    // What the program started and left behind may have ended meanwhile.
    reapOrphans();
    return status_;
  }

 private:
  const pid_t pid_;
  const std::vector<uint64_t> pipeInodes_;  // its output pipes, to find who holds them
  std::mutex mu_;
  bool reaped_ = false;
  ExitStatus status_;
};

struct Pipe {
  OwnedFd read;
  OwnedFd write;
};

// Both ends are close-on-exec from the start: another thread may start a
// process at any moment, by spawn() or otherwise, and a copy of our ends in
// that process would hold the pipe open (no end of stream) while it lives.
bool makePipe(Pipe& pipe) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  pipe.read.reset(fds[0]);
  pipe.write.reset(fds[1]);
  return true;
}

// Everything the child does between fork and exec, prepared beforehand:
// the child of a multi-threaded process may call only async-signal-safe
// functions, since another thread may have held a lock (malloc's, say) at
// the fork that nobody will release in the child.
struct ExecPlan {
  const char* program;
  char* const* argv;
  const char* workDir;  // null: the agent's own
  int inFd;             // -1: the null device
  int outFd;
  int errFd;
  int reportFd;  // write end of the pipe on which a failure's errno goes back
  pid_t agent;
  bool restoreLimit;  // give the program the descriptor limit we started with
  struct rlimit descriptorLimit;
  bool checkIdentity;  // start the program only if it is `identity`
  FileIdentity identity;
  struct sigaction defaultAction;
  sigset_t noSignals;
};

// What the child reports when the file at the program's path is not the one
// it was told to start (errno values are all positive).
constexpr int kNotThatFile = -1;

// In the child: sends errno back to the agent and ends.
[[noreturn]] void failInChild(int reportFd) {
  const int error = errno;
  ssize_t ignored = ::write(reportFd, &error, sizeof error);
  static_cast<void>(ignored);
  ::_exit(127);
}

// A copy of fd at 3 or above, so that placing the standard descriptors
// cannot overwrite it (an agent started with 0, 1 or 2 closed gets pipe
// ends there).
int aboveStandard(int fd) { return fd > 2 ? fd : ::fcntl(fd, F_DUPFD_CLOEXEC, 3); }

// fd as descriptor target in the program. dup2 clears close-on-exec on the
// copy; a descriptor already in place must have it cleared by hand.
bool place(int fd, int target) {
  if (fd == target) return ::fcntl(fd, F_SETFD, 0) == 0;
  return ::dup2(fd, target) == target;
}

// Closes every descriptor from 3 up but keep. The agent's own are
// close-on-exec, but it may have inherited others from whoever started it.
void closeAllButStandard(int keep) {
  if (keep > 3) ::close_range(3, static_cast<unsigned>(keep) - 1, 0);
  if (::close_range(static_cast<unsigned>(keep) + 1, ~0U, 0) == 0) return;
  // Kernels before 5.9 lack close_range.
  struct rlimit limit {};
  const int top = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < 65536
                      ? static_cast<int>(limit.rlim_cur)
                      : 65536;
  for (int fd = 3; fd < top; ++fd) {
    if (fd != keep) ::close(fd);
  }
}

// The child's side of the fork, up to exec.
[[noreturn]] void becomeProgram(const ExecPlan& plan) {
  // The program is killed when the thread that started it ends, and with it
  // when the agent ends in any way (closed, killed, crashed): an endless
  // loop cannot outlive the agent. Every thread that spawns waits for its
  // child before it ends (Subprocess::finish reaps it, for a compile on the
  // loop's thread as for a run on a thread of its own), and a pool
  // thread only ends between jobs. The agent may have died before this
  // line: then we have been handed to another parent and end at once.
  const int report = aboveStandard(plan.reportFd);
  if (report < 0) ::_exit(127);
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) failInChild(report);
  if (::getppid() != plan.agent) ::_exit(127);

  // Default dispositions, whatever the agent ignores or handles (an ignored
  // SIGPIPE, say, would survive exec). All signals stay blocked until exec,
  // so no handler of the agent's runs here.
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &plan.defaultAction, nullptr);
  }

  // Standard input from its pipe or /dev/null, output into the pipes, the
  // working directory, and no other descriptor.
  const int out = aboveStandard(plan.outFd);
  const int err = plan.errFd == plan.outFd ? out : aboveStandard(plan.errFd);
  if (out < 0 || err < 0) failInChild(report);
  const int in = plan.inFd >= 0 ? aboveStandard(plan.inFd) : ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (in < 0 || !place(in, 0) || !place(out, 1) || !place(err, 2)) failInChild(report);
  if (plan.workDir != nullptr && ::chdir(plan.workDir) != 0) failInChild(report);
  closeAllButStandard(report);

  // The raised descriptor limit is the agent's own business.
  if (plan.restoreLimit && ::setrlimit(RLIMIT_NOFILE, &plan.descriptorLimit) != 0) failInChild(report);
  if (plan.checkIdentity) {
    // The file at the path is looked at without following a link, and must
    // still be the one the compile produced. The program is then started by
    // its path, not through the descriptor: a script started through a
    // descriptor would have its interpreter handed "/dev/fd/N" as its name,
    // which is closed by then or, if kept open, an extra descriptor in the
    // program. Nothing can be put in the file's place between the look and
    // the start, since spawn() has checked that the whole way to its folder
    // is ours and closed to everybody else: only we could change it.
    const int exe = ::open(plan.program, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (exe < 0) failInChild(report);
    struct stat st {};
    if (::fstat(exe, &st) != 0) failInChild(report);
    ::close(exe);
    if (!S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_dev) != plan.identity.device ||
        static_cast<uint64_t>(st.st_ino) != plan.identity.inode) {
      const int error = kNotThatFile;
      ssize_t ignored = ::write(report, &error, sizeof error);
      static_cast<void>(ignored);
      ::_exit(127);
    }
  }
  ::sigprocmask(SIG_SETMASK, &plan.noSignals, nullptr);
  ::execve(plan.program, plan.argv, environ);
  failInChild(report);
}

// Starts the program with the given standard output and error; returns
// its pid, or "start <program>: <system message>". A failure in the child before
// or at exec (no such file, no permission, no such working directory) comes
// back through a close-on-exec pipe: no bytes means exec succeeded.
//
// fork and exec rather than posix_spawn, which cannot set the parent-death
// signal. The agent is small, so copying its page tables costs little.
Result<pid_t> startProcess(const SpawnRequest& request, int inFd, int outFd, int errFd) {
  auto failure = [&](int code) {
    return Result<pid_t>::failure(errorText("start", request.program, static_cast<unsigned long>(code)));
  };
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(request.program.c_str()));
  for (const std::string& arg : request.args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  Pipe report;
  if (!makePipe(report)) return failure(errno);
  ExecPlan plan{};
  plan.program = request.program.c_str();
  plan.argv = argv.data();
  plan.workDir = request.workDir.empty() ? nullptr : request.workDir.c_str();
  plan.inFd = inFd;
  plan.outFd = outFd;
  plan.errFd = errFd;
  plan.reportFd = report.write.get();
  plan.agent = ::getpid();
  const std::optional<uint64_t> startingLimit = startingDescriptorLimit();
  plan.restoreLimit = startingLimit.has_value() && ::getrlimit(RLIMIT_NOFILE, &plan.descriptorLimit) == 0;
  if (plan.restoreLimit) plan.descriptorLimit.rlim_cur = static_cast<rlim_t>(*startingLimit);
  plan.checkIdentity = request.sameFileAs.has_value();
  if (plan.checkIdentity) plan.identity = *request.sameFileAs;
  plan.defaultAction.sa_handler = SIG_DFL;
  sigemptyset(&plan.defaultAction.sa_mask);
  sigemptyset(&plan.noSignals);

  // Blocked around the fork: a signal must not run one of the agent's
  // handlers in the child before its dispositions are reset.
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  std::unique_lock<std::mutex> spawnedLock = lockSpawned();
  const pid_t pid = ::fork();
  if (pid == 0) becomeProgram(plan);
  const int forkError = errno;
  if (pid > 0) noteSpawned(pid);
  spawnedLock.unlock();
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (pid < 0) return failure(forkError);

  report.write.reset();
  int childError = 0;
  ssize_t n;
  do {
    n = ::read(report.read.get(), &childError, sizeof childError);
  } while (n < 0 && errno == EINTR);
  if (n != static_cast<ssize_t>(sizeof childError)) {
    return Result<pid_t>::success(pid);  // nothing came back: exec succeeded
  }
  // The child has failed and ended; reap it.
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  spawnedLock.lock();
  forgetSpawned(pid);
  spawnedLock.unlock();
  if (childError == kNotThatFile) {
    return Result<pid_t>::failure("start " + request.program +
                                  ": not the file that the compile produced; something was put in its place");
  }
  return failure(childError);
}

}  // namespace

SpawnResult spawn(const SpawnRequest& request) {
  if (request.sameFileAs) {
    // A built program lies in the workspace: the way to it must still be
    // one that nobody else can change.
    Result<> safe = checkWayIsSafe(parentDir(request.program), "start " + request.program);
    if (!safe.ok()) return SpawnResult{.failure = {.reason = safe}};
  }
  const bool combined = request.output == OutputMode::Combined;
  Pipe out;
  Pipe err;
  if (!makePipe(out) || (!combined && !makePipe(err))) {
    return SpawnResult{.failure = {.reason = Result<>::failure(lastErrorText("pipe", request.program))}};
  }

  // Standard input's pipe: the read end becomes the program's descriptor 0;
  // our write end stays close-on-exec and is made non-blocking, so that a
  // program that does not read never holds up the agent.
  Pipe in;
  Pipe wake;
  if (request.withInput &&
      (!makePipe(in) || !makePipe(wake) || ::fcntl(in.write.get(), F_SETFL, O_NONBLOCK) != 0 ||
       ::fcntl(wake.write.get(), F_SETFL, O_NONBLOCK) != 0)) {
    return SpawnResult{.failure = {.reason = Result<>::failure(lastErrorText("pipe", request.program))}};
  }

  const int errFd = combined ? out.write.get() : err.write.get();
  Result<pid_t> started =
      startProcess(request, request.withInput ? in.read.get() : -1, out.write.get(), errFd);
  if (!started.ok()) return SpawnResult{.failure = {.reason = Result<>::failure(started)}};

  // The child has its own copies of the pipes' far ends; ours must go, or
  // the pipes would never reach their end.
  out.write.reset();
  err.write.reset();
  in.read.reset();

  // The pipes' identities, by which a process holding them is known as
  // part of the run even once it has left the program's tree.
  std::vector<uint64_t> pipeInodes;
  for (const OwnedFd* end : {&out.read, &err.read}) {
    struct stat st {};
    if (end->get() >= 0 && ::fstat(end->get(), &st) == 0)
      pipeInodes.push_back(static_cast<uint64_t>(st.st_ino));
  }
  Spawned spawned;
  spawned.child = std::make_shared<PosixChild>(started.value, std::move(pipeInodes));
  spawned.out = std::make_unique<FdPipeReader>(std::move(out.read));
  if (!combined) spawned.err = std::make_unique<FdPipeReader>(std::move(err.read));
  if (request.withInput) {
    spawned.in =
        std::make_unique<FdPipeWriter>(std::move(in.write), std::move(wake.read), std::move(wake.write));
  }
  return SpawnResult{.value = std::move(spawned)};
}

}  // namespace platform
