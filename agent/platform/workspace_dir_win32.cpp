// Windows gives every user a temporary directory of their own, so nobody
// else can hold the workspace's name or change the directories above it:
// the fixed name is used as it is, and a built file is not compared.
#include <utility>

#include "platform/workspace_dir.hpp"

namespace platform {

Result<WorkDir> prepareWorkDir(const std::string& tempDir, const std::string& name) {
  WorkDir dir{joinPath(tempDir, name), false, {}};
  if (Result<> made = createWorkDir(dir.path); !made.ok()) return Result<WorkDir>::failure(made);
  return Result<WorkDir>::success(std::move(dir));
}

// Nothing to remove: Windows keeps a temporary folder per user.
void removePrivateWorkDir() {}

Result<> checkWayIsSafe(const std::string& /*dir*/, const std::string& /*context*/) {
  return Result<>::success();
}

Result<FileIdentity> fileIdentity(const std::string& path) {
  if (Result<> exists = checkExists(path); !exists.ok()) return Result<FileIdentity>::failure(exists);
  return Result<FileIdentity>::success(FileIdentity{});
}

}  // namespace platform
