/*
 * Implements output, input, self-location and exit with direct system calls, retrying reads and
 * writes that a signal interrupts. Output has no user-space buffer, so exitNow() can skip the C
 * library's exit-time flushing without losing text.
 */
#include <unistd.h>

#include <cerrno>

#include "os.hpp"

namespace demo::os {

void write(Stream stream, std::string_view text) {
  int fd = stream == Stream::Out ? STDOUT_FILENO : STDERR_FILENO;
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nobody is reading any more; nothing better to do
    // A pipe may accept only part of the text.
    text.remove_prefix(static_cast<size_t>(n));
  }
}

std::string readSome() {
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
  }
}

fs::path ownExecutable() {
  std::error_code ec;
  return fs::read_symlink("/proc/self/exe", ec);
}

void exitNow(int64_t status) { ::_exit(static_cast<int>(status)); }

}  // namespace demo::os
