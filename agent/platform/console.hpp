#pragma once
// The agent's console: the banner on standard output and log lines on
// standard error. A console shows the text whatever its code page; a file or
// pipe receives UTF-8 bytes.
#include <string>
#include <string_view>

namespace platform {

void writeStdout(std::string_view utf8);
void writeStderr(std::string_view utf8);
// The local date and time as "2025/01/31 14:05:09".
std::string localTimestamp();
// Names the console window, so that a learner can tell the agent from other
// windows. Does nothing on POSIX (an escape sequence for the terminal would
// reach whoever reads standard output) nor without a console.
void setConsoleTitle(std::string_view utf8);

// When the console window is the agent's own and closes as it exits (it was
// started by a double-click), shows prompt and waits for Enter, so that the
// user can read why it stopped. Returns at once when started from a
// terminal or a script, without a console, and always on POSIX.
void waitForEnterIfConsoleIsOurs(std::string_view prompt);

}  // namespace platform
