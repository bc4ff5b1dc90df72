#pragma once
// The few services of the operating system that the demo compiler and
// runtime need; os_posix.cpp and os_win32.cpp implement them.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace demo::os {

namespace fs = std::filesystem;

enum class Stream { Out, Err };

// Writes all of text to the stream at once, with no buffer in between, so
// that a line reaches a pipe the moment the program prints it.
void write(Stream stream, std::string_view text);

// One line of standard input as UTF-8, without its line feed (nor a
// carriage return before it); nullopt at the end of the input with nothing
// read. The last line may lack its line feed.
std::optional<std::string> readLine();

// What standard input has ready (waiting for at least one byte), as UTF-8;
// empty at its end or on an error. readLine is made of it.
std::string readSome();

fs::path ownExecutable();

std::optional<std::string> readFile(const fs::path& path);

// Writes an executable file (mode 0755 where that exists), replacing one
// that is there. Returns an error text, empty on success.
std::string writeExecutable(const fs::path& path, std::string_view first, std::string_view second);

void sleepMs(int64_t ms);

// Ends the process at once. POSIX keeps the low 8 bits of the status,
// Windows all 32.
[[noreturn]] void exitNow(int64_t status);

// Paths as UTF-8 text, for messages.
inline std::string utf8(const fs::path& path) {
  std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

}  // namespace demo::os
