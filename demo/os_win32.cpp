#include <windows.h>

#include <algorithm>

#include "os.hpp"

namespace demo::os {

namespace {

std::wstring widen(std::string_view text) {
  if (text.empty()) return {};
  int size = static_cast<int>(text.size());
  int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), size, nullptr, 0);
  std::wstring wide(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), size, wide.data(), n);
  return wide;
}

std::string narrow(std::wstring_view wide) {
  if (wide.empty()) return {};
  int size = static_cast<int>(wide.size());
  int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, nullptr, 0, nullptr, nullptr);
  std::string text(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, text.data(), n, nullptr, nullptr);
  return text;
}

}  // namespace

// A console gives UTF-16 text whatever its code page, as write() below
// shows it; pipes and files give the bytes as they are (UTF-8 from the
// playground).
std::string readSome() {
  HANDLE handle = GetStdHandle(STD_INPUT_HANDLE);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return {};
  DWORD mode = 0;
  DWORD got = 0;
  if (GetConsoleMode(handle, &mode)) {
    wchar_t wide[2048];
    if (!ReadConsoleW(handle, wide, 2048, &got, nullptr) || got == 0) return {};
    return narrow(std::wstring_view(wide, got));
  }
  char buffer[4096];
  // A closed pipe (ERROR_BROKEN_PIPE) is the end of the input.
  if (!ReadFile(handle, buffer, sizeof buffer, &got, nullptr) || got == 0) return {};
  return std::string(buffer, got);
}

// A console shows UTF-16 text whatever its code page, so a program run by
// hand prints Korean correctly; pipes and files get the UTF-8 bytes.
void write(Stream stream, std::string_view text) {
  HANDLE handle = GetStdHandle(stream == Stream::Out ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return;
  DWORD mode = 0;
  if (GetConsoleMode(handle, &mode)) {
    std::wstring wide = widen(text);
    DWORD written = 0;
    WriteConsoleW(handle, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr);
    return;
  }
  while (!text.empty()) {
    DWORD size = static_cast<DWORD>(std::min<size_t>(text.size(), 1u << 30));
    DWORD written = 0;
    if (!WriteFile(handle, text.data(), size, &written, nullptr) || written == 0) return;
    text.remove_prefix(written);
  }
}

fs::path ownExecutable() {
  std::wstring buffer(MAX_PATH + 1, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return {};
    if (n < buffer.size()) return fs::path(buffer.substr(0, n));
    buffer.resize(buffer.size() * 2);
  }
}

void exitNow(int64_t status) { ExitProcess(static_cast<UINT>(status)); }

}  // namespace demo::os
