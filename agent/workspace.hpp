#pragma once
// The workspace on disk: the directory in the temporary directory where the
// source is written and the compiler builds, and the record of which file
// each compile produced there, so that a run starts that very file and not
// one put in its place.
#include <optional>
#include <string>

#include "platform/files.hpp"
#include "result.hpp"

struct Workspace {
  std::string dir;
  std::string source;
  std::string executable;
};

// Makes the workspace ready for a compile. When another user holds the
// fixed name, a per-user one is used, and the log says so once.
Result<Workspace> prepareWorkspace();

// Remembers the file that a compile has just produced at path; fails, with
// "stat <path>: <system message>", when there is none.
Result<> recordBuild(const std::string& path);

// Forgets what was built at path (its folder is going).
void forgetBuild(const std::string& path);

// The file the last compile produced at path, if any did.
std::optional<platform::FileIdentity> builtFile(const std::string& path);
