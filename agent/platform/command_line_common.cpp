#include "platform/command_line.hpp"

namespace platform {

std::string quoteWindowsArgument(const std::string& arg) {
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos) return arg;

  // Inside quotes, backslashes are literal unless they precede a quote: then
  // each pair stands for one backslash and an odd one out escapes the quote.
  // So a run of backslashes is doubled before a quote (plus one to escape
  // it) and before the closing quote, and kept as it is anywhere else. The
  // bytes of UTF-8 letters never equal '\\' or '"', so they pass unchanged.
  std::string quoted = "\"";
  size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      quoted.append(2 * backslashes + 1, '\\');
    } else {
      quoted.append(backslashes, '\\');
    }
    backslashes = 0;
    quoted += c;
  }
  quoted.append(2 * backslashes, '\\');
  quoted += '"';
  return quoted;
}

std::string buildWindowsCommandLine(const std::string& program, const std::vector<std::string>& args) {
  // The runtime reads the program name by simpler rules (up to the next
  // quote, no escapes), but a path holds no quote, so quoting it like any
  // argument reads back the same.
  std::string line = quoteWindowsArgument(program);
  for (const std::string& arg : args) {
    line += ' ';
    line += quoteWindowsArgument(arg);
  }
  return line;
}

}  // namespace platform
