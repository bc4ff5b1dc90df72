#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "platform/console.hpp"

namespace platform {

namespace {

// Returns the errno of a failed write, 0 when all was written.
int writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return EIO;
    text.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

// A write to a pipe whose reader has gone raises SIGPIPE, which would end
// the agent for the sake of a log line. The signal is held back on this
// thread for the write, and the one that write raised is taken back before
// it is let through again. The process's signal dispositions stay as they
// are, and so do those its children start with.
void writeWithoutSigpipe(int fd, std::string_view text) {
  sigset_t pipeSignal;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  sigset_t before;
  pthread_sigmask(SIG_BLOCK, &pipeSignal, &before);
  if (writeAll(fd, text) == EPIPE) {
    const timespec noWait{};
    while (sigtimedwait(&pipeSignal, nullptr, &noWait) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

}  // namespace

void writeStdout(std::string_view utf8) { writeWithoutSigpipe(STDOUT_FILENO, utf8); }
void writeStderr(std::string_view utf8) { writeWithoutSigpipe(STDERR_FILENO, utf8); }

std::string localTimestamp() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &local);
  return buf;
}

void setConsoleTitle(std::string_view) {}

// A terminal window outlives the agent.
void waitForEnterIfConsoleIsOurs(std::string_view) {}

}  // namespace platform
