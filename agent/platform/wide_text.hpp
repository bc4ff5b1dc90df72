#pragma once
// Conversion between the program's UTF-8 and the UTF-16 of the Windows API.
// Only Windows code includes this header.
#include <string>
#include <string_view>

namespace platform {

std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view utf16);

}  // namespace platform
