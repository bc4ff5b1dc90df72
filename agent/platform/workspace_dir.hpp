#pragma once
// Where the workspace lives, and which file in it a compile produced.
// workspace_dir_posix.cpp and workspace_dir_win32.cpp implement them.
#include <string>

#include "platform/files.hpp"
#include "result.hpp"

namespace platform {

struct WorkDir {
  std::string path;
  // The fixed name was held by someone else, so a directory of our own is
  // in use: the per-user name beside it, or a private one.
  bool perUser = false;
  // Why the names before it could not be used, when perUser.
  std::string fixedRefused;
};

// Makes the workspace directory `name` in tempDir ready for use (created
// with its missing parents, private to us). On POSIX the temporary
// directory is shared: when another user holds the fixed name (a directory
// of theirs, a symbolic link, a file), "<name>-<uid>" beside it is used
// instead, under the same checks; when that is held too, a directory nobody
// can name in advance: "<name>" in XDG_RUNTIME_DIR where that is ours and
// private, else "<name>-XXXXXX" made by mkdtemp once per start and removed
// when the agent exits; and every directory from the root down to
// the workspace must be one that only root and we can change (owned by one
// of us, and sticky where others may write), or whatever we write and run
// there could be swapped. The error names the directory at fault.
Result<WorkDir> prepareWorkDir(const std::string& tempDir, const std::string& name);

// Removes the private directory made by mkdtemp for this start, if there
// is one (POSIX): for an end of the agent that skips the exit handlers, a
// Ctrl+C or SIGTERM.
void removePrivateWorkDir();

// Checks that nobody but root and we can change any directory on the way to
// dir, dir included (on Windows: always so). The error starts with
// `context` and names the directory at fault.
Result<> checkWayIsSafe(const std::string& dir, const std::string& context);

// The identity of the file at path itself, a symbolic link not followed.
// On failure: "stat <path>: <system message>".
Result<FileIdentity> fileIdentity(const std::string& path);

}  // namespace platform
