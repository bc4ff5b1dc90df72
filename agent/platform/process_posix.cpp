#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/error_text.hpp"
#include "platform/process.hpp"

extern char** environ;

namespace platform {

namespace {

// An owned descriptor, closed when dropped.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }

  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

class FdPipeReader : public PipeReader {
 public:
  explicit FdPipeReader(Fd fd) : fd_(std::move(fd)) {}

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
  Fd fd_;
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
  explicit PosixChild(pid_t pid) : pid_(pid) {}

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
    return status_;
  }

 private:
  const pid_t pid_;
  std::mutex mu_;
  bool reaped_ = false;
  ExitStatus status_;
};

struct Pipe {
  Fd read;
  Fd write;
};

// Both ends are close-on-exec from the start: another thread may start a
// process at any moment, by spawn() or otherwise, and a copy of our ends in
// that process would hold the pipe open (no end of stream) while it lives.
bool makePipe(Pipe& pipe) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  pipe.read = Fd(fds[0]);
  pipe.write = Fd(fds[1]);
  return true;
}

// posix_spawn's attribute and file-action objects, destroyed on every path.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// The child starts with default signal dispositions and nothing blocked,
// whatever the agent's threads have ignored or blocked for themselves
// (an ignored SIGPIPE, say, would survive exec).
int resetSignals(posix_spawnattr_t& attr) {
  sigset_t all;
  sigset_t none;
  sigfillset(&all);
  sigemptyset(&none);
  int rc = ::posix_spawnattr_setsigdefault(&attr, &all);
  if (rc == 0) rc = ::posix_spawnattr_setsigmask(&attr, &none);
  if (rc == 0) rc = ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  return rc;
}

// Standard input from /dev/null, output into the pipes, the working
// directory, and nothing else. Our own descriptors are close-on-exec, but
// the agent may have inherited others from whoever started it; closing
// everything from 3 up keeps those out of the child too.
int planDescriptors(posix_spawn_file_actions_t& actions, int outFd, int errFd, const std::string& workDir) {
  int rc = ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(&actions, outFd, 1);
  if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(&actions, errFd, 2);
  if (rc == 0 && !workDir.empty()) {
    rc = ::posix_spawn_file_actions_addchdir_np(&actions, workDir.c_str());
  }
  if (rc == 0) rc = ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  return rc;
}

// Starts the program with the given standard output and error; returns
// its pid, or 0 with an errno value in error. glibc's posix_spawn reports a
// failed exec (missing file, no permission) as its return value.
pid_t startProcess(const SpawnRequest& request, int outFd, int errFd, int& error) {
  SpawnSetup setup;
  error = resetSignals(setup.attr);
  if (error == 0) error = planDescriptors(setup.actions, outFd, errFd, request.workDir);
  if (error != 0) return 0;

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(request.program.c_str()));
  for (const std::string& arg : request.args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  pid_t pid = 0;
  error = ::posix_spawn(&pid, request.program.c_str(), &setup.actions, &setup.attr, argv.data(), environ);
  return error == 0 ? pid : 0;
}

}  // namespace

Result<Spawned> spawn(const SpawnRequest& request) {
  const bool combined = request.output == OutputMode::Combined;
  Pipe out;
  Pipe err;
  if (!makePipe(out) || (!combined && !makePipe(err))) {
    return Result<Spawned>::failure(lastErrorText("pipe", request.program));
  }

  int error = 0;
  const int errFd = combined ? out.write.get() : err.write.get();
  pid_t pid = startProcess(request, out.write.get(), errFd, error);
  if (pid == 0) {
    return Result<Spawned>::failure(errorText("start", request.program, static_cast<unsigned long>(error)));
  }

  // The child has its own copies of the write ends; ours must go, or the
  // pipes would never reach their end.
  out.write.reset();
  err.write.reset();

  Spawned spawned;
  spawned.child = std::make_shared<PosixChild>(pid);
  spawned.out = std::make_unique<FdPipeReader>(std::move(out.read));
  if (!combined) spawned.err = std::make_unique<FdPipeReader>(std::move(err.read));
  return Result<Spawned>::success(std::move(spawned));
}

}  // namespace platform
