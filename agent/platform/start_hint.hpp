#pragma once
// What a refused program start means for a learner, for the refusals whose
// system message alone leaves them stuck or sends them the wrong way. Only
// process_win32.cpp asks; the table is plain data, so it builds (and is
// tested) everywhere.
#include <string>

namespace platform {

// One Korean line (no line feed) for a CreateProcessW error, said after the
// start failure's own text; empty for every other error.
std::string windowsStartFailureHint(unsigned long win32Error);

// The line for a program that is not there (ERROR_FILE_NOT_FOUND,
// ERROR_PATH_NOT_FOUND): it went after a successful compile.
std::string missingProgramHint();

}  // namespace platform
