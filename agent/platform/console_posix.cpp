#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "platform/console.hpp"

namespace platform {

namespace {

void writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

void writeStdout(std::string_view utf8) { writeAll(STDOUT_FILENO, utf8); }
void writeStderr(std::string_view utf8) { writeAll(STDERR_FILENO, utf8); }

std::string localTimestamp() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &local);
  return buf;
}

void setConsoleTitle(std::string_view) {}

}  // namespace platform
