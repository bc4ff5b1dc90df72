#include "own_build.hpp"

#include <atomic>

#include "platform/files.hpp"
#include "platform/folder_removal.hpp"
#include "workspace.hpp"

namespace {

// Unique among the connections of one agent. A folder left by an agent
// that was killed may be taken again by the next: it is private to the
// user, and a compile begins by deleting the old program, so nothing of it
// is run.
std::string nextFolderName() {
  static std::atomic<unsigned long long> next{1};
  return "page-" + std::to_string(next++);
}

}  // namespace

OwnBuildFolder::~OwnBuildFolder() {
  if (path_.empty()) return;
  forgetBuild(platform::joinPath(path_, "playground.exe"));
  platform::removeFolder(path_);
}

Result<std::string> OwnBuildFolder::ensure(const std::string& workspaceDir) {
  if (!path_.empty() && platform::parentDir(path_) == workspaceDir) {
    // Made again if something removed it meanwhile.
    if (Result<> made = platform::createWorkDir(path_); !made.ok()) return Result<std::string>::failure(made);
    return Result<std::string>::success(path_);
  }
  // First compile, or the workspace moved (another user took its name):
  // the old folder goes with its build.
  if (!path_.empty()) {
    forgetBuild(platform::joinPath(path_, "playground.exe"));
    platform::removeFolder(path_);
    path_.clear();
  }
  const std::string path = platform::joinPath(workspaceDir, nextFolderName());
  if (Result<> made = platform::createWorkDir(path); !made.ok()) return Result<std::string>::failure(made);
  path_ = path;
  return Result<std::string>::success(path_);
}
