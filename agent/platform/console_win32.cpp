#include <windows.h>

#include <ctime>

#include "platform/console.hpp"
#include "platform/wide_text.hpp"

namespace platform {

namespace {

// A console shows UTF-16 text whatever its code page; anything else (a file,
// a pipe) gets the UTF-8 bytes.
void writeText(DWORD which, std::string_view utf8) {
  HANDLE h = GetStdHandle(which);
  if (h == nullptr || h == INVALID_HANDLE_VALUE || utf8.empty()) return;
  DWORD mode = 0;
  if (GetConsoleMode(h, &mode)) {
    std::wstring wide = widen(utf8);
    DWORD written = 0;
    WriteConsoleW(h, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr);
    return;
  }
  while (!utf8.empty()) {
    DWORD written = 0;
    if (!WriteFile(h, utf8.data(), static_cast<DWORD>(utf8.size()), &written, nullptr) || written == 0)
      return;
    utf8.remove_prefix(written);
  }
}

}  // namespace

void writeStdout(std::string_view utf8) { writeText(STD_OUTPUT_HANDLE, utf8); }
void writeStderr(std::string_view utf8) { writeText(STD_ERROR_HANDLE, utf8); }

std::string localTimestamp() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_s(&local, &now);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &local);
  return buf;
}

void setConsoleTitle(std::string_view utf8) { SetConsoleTitleW(widen(utf8).c_str()); }

namespace {

// A console made for the agent alone has the agent as its only process; the
// console of a terminal or a script also has its shell. Enter can only be
// read when standard input is that console.
bool consoleIsOurs() {
  DWORD processes[2];
  if (GetConsoleProcessList(processes, 2) != 1) return false;
  DWORD mode = 0;
  return GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode) != 0;
}

}  // namespace

void waitForEnterIfConsoleIsOurs(std::string_view prompt) {
  if (!consoleIsOurs()) return;
  writeStdout(prompt);
  HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  // Keys pressed before the prompt appeared must not close the window unread.
  FlushConsoleInputBuffer(input);
  wchar_t key = 0;
  DWORD read = 0;
  while (ReadConsoleW(input, &key, 1, &read, nullptr) && read == 1 && key != L'\r' && key != L'\n') {
  }
}

}  // namespace platform
