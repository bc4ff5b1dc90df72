/*
 * Turns Windows error codes into text: the system's message in US English, else in a language
 * Windows picks, else "error 5" for code 5.
 */
#include <windows.h>

#include "platform/error_text.hpp"
#include "platform/wide_text.hpp"

namespace platform {

namespace {

std::string formatMessage(DWORD code, DWORD language) {
  wchar_t* text = nullptr;
  DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
      code, language, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  if (n == 0 || text == nullptr) return {};
  std::wstring message(text, n);
  // FormatMessageW allocated this buffer; message already holds its own copy.
  LocalFree(text);
  // System messages end in "\r\n", which would break the single line errorText builds.
  while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r' || message.back() == L' ')) {
    message.pop_back();
  }
  return narrow(message);
}

}  // namespace

std::string systemMessage(unsigned long code) {
  // US English where the system has it, so that texts read the same everywhere.
  std::string text = formatMessage(code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US));
  if (text.empty()) text = formatMessage(code, 0);
  if (text.empty()) text = "error " + std::to_string(code);
  return text;
}

std::string lastSystemMessage() { return systemMessage(GetLastError()); }

std::string lastErrorText(const std::string& operation, const std::string& path) {
  // The code is read before errorText runs, since calls made there could overwrite it; call this
  // right after the failure.
  return errorText(operation, path, GetLastError());
}

}  // namespace platform
