#pragma once
// Looking a program name up on the executable search path, without trusting
// the current directory: a program planted in whatever directory the agent
// was started from must not be picked up by accident.
#include <functional>
#include <optional>
#include <string>

struct SearchPathEnv {
  bool windowsRules = false;  // implicit current directory first, PATHEXT
  std::string currentDir;
  std::optional<std::string> path;     // PATH
  std::optional<std::string> pathExt;  // PATHEXT (Windows rules only)
  bool noDefaultCurrentDir = false;    // NoDefaultCurrentDirectoryInExePath exists
  char listSeparator = ':';
  char pathSeparator = '/';
  std::function<bool(const std::string&)> isExecutableFile;
  std::function<bool(const std::string&, const std::string&)> sameFile;
  std::function<bool(const std::string&)> isAbsolute;
};

// The path at which name is found, or empty. A match through the current
// directory or a relative PATH entry is refused, unless the next match comes
// through an absolute entry and is the very same file.
std::string lookPath(const std::string& name, const SearchPathEnv& env);

// The environment of this process.
SearchPathEnv systemSearchPathEnv();
