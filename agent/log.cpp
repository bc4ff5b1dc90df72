#include "log.hpp"

#include <string>

#include "log_queue.hpp"
#include "platform/console.hpp"
#include "platform/thread.hpp"

namespace {

// Room for some hundreds of lines: enough for any burst while a console is
// paused for a moment, small enough to hold for minutes.
constexpr size_t kMaxQueuedBytes = 64 * 1024;

// Never destroyed: the writer thread may still use it while the process exits.
LogQueue& logQueue() {
  static LogQueue* queue = new LogQueue(platform::writeStderr, platform::startSystemThread, kMaxQueuedBytes);
  return *queue;
}

}  // namespace

void logLine(std::string_view text) {
  std::string line = platform::localTimestamp();
  line += ' ';
  line += text;
  line += '\n';
  logQueue().add(std::move(line));
}

void startLogWriter() { logQueue(); }

void flushLog() { logQueue().flush(); }
