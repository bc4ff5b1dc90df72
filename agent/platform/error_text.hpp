#pragma once
// Error texts of file and process operations, in one form everywhere:
// "<operation> <path>: <system message>", e.g.
// "open /tmp/paro-playground/playground.파로: Permission denied".
#include <string>

namespace platform {

// The system's message for an error number (errno on POSIX, a GetLastError()
// code on Windows, in US English where the system has it), without a
// trailing line break.
std::string systemMessage(unsigned long code);

// "<operation> <path>: <system message>"
inline std::string errorText(const std::string& operation, const std::string& path, unsigned long code) {
  return operation + " " + path + ": " + systemMessage(code);
}

// The same for the calling thread's last error (errno or GetLastError()).
std::string lastErrorText(const std::string& operation, const std::string& path);

// The system's message alone for the calling thread's last error.
std::string lastSystemMessage();

}  // namespace platform
