#include "log.hpp"

#include <mutex>
#include <string>

#include "platform/console.hpp"

void logLine(std::string_view text) {
  static std::mutex mu;
  std::string line = platform::localTimestamp();
  line += ' ';
  line += text;
  line += '\n';
  std::lock_guard<std::mutex> lock(mu);
  platform::writeStderr(line);
}
