#pragma once
// A compiled playground.exe is the demo runtime's own executable with the
// encoded program appended, then the program's length as 8 bytes
// little-endian and a magic tag. The runtime reads its own file back and
// finds the program at the end; the operating system ignores bytes past
// the executable's own sections.
#include <optional>
#include <string>
#include <string_view>

namespace demo {

// The bytes to append to the runtime's executable.
std::string attachment(std::string_view encodedProgram);

// The encoded program at the end of an executable image; nullopt when
// nothing is attached.
std::optional<std::string_view> attachedProgram(std::string_view image);

}  // namespace demo
