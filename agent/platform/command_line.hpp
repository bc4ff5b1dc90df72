#pragma once
// Windows hands a program one command line, which the program's C runtime
// splits into arguments again (the rules of CommandLineToArgvW). These
// functions build a line that splits back into exactly the arguments given.
// Portable so that the rules are tested on every platform.
#include <string>
#include <vector>

namespace platform {

// One argument, quoted when it has to be: empty, or holding a space, tab,
// line feed, vertical tab or double quote.
std::string quoteWindowsArgument(const std::string& arg);

// The program followed by its arguments, each quoted, separated by spaces.
std::string buildWindowsCommandLine(const std::string& program, const std::vector<std::string>& args);

}  // namespace platform
