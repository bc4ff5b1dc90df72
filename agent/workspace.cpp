/*
 * Chooses the working directory, derives the source and executable paths from it, and keeps a
 * process-wide table of the identity each built file had when it was recorded. recordBuild fills
 * an entry, builtFile looks it up and forgetBuild drops it. One mutex guards the table and the
 * last directory named; file system calls and logging stay outside it.
 */
#include "workspace.hpp"

#include <map>
#include <mutex>

#include "log.hpp"
#include "platform/workspace_dir.hpp"

namespace {

// Shared by every connection, as the workspace on disk is.
struct Builds {
  std::mutex mu;
  std::map<std::string, platform::FileIdentity> byPath;
  std::string dirSaid;  // the per-user directory the log last named
};

Builds& builds() {
  static Builds b;
  return b;
}

// Says once which directory is in use when it is not the fixed one.
void sayWhichDir(const platform::WorkDir& dir) {
  Builds& b = builds();
  {
    std::lock_guard<std::mutex> lock(b.mu);
    // Empty stands for the fixed directory, so a change back to it is remembered without a log
    // line: per-user, per-user, fixed, per-user logs twice.
    const std::string said = dir.perUser ? dir.path : std::string();
    if (b.dirSaid == said) return;
    b.dirSaid = said;
    if (!dir.perUser) return;
  }
  logLine("작업 디렉토리로 " + dir.path + " 을(를) 씁니다: " + dir.fixedRefused);
}

}  // namespace

Result<Workspace> prepareWorkspace() {
  Result<platform::WorkDir> dir = platform::prepareWorkDir(platform::tempDir(), "paro-playground");
  if (!dir.ok()) return Result<Workspace>::failure(dir);
  sayWhichDir(dir.value);
  const std::string& path = dir.value.path;
  return Result<Workspace>::success(Workspace{path, platform::joinPath(path, "playground.파로"),
                                              platform::joinPath(path, "playground.exe")});
}

Result<> recordBuild(const std::string& path) {
  Result<platform::FileIdentity> identity = platform::fileIdentity(path);
  if (!identity.ok()) return Result<>::failure(identity);
  Builds& b = builds();
  std::lock_guard<std::mutex> lock(b.mu);
  b.byPath[path] = identity.value;
  return Result<>::success();
}

void forgetBuild(const std::string& path) {
  Builds& b = builds();
  std::lock_guard<std::mutex> lock(b.mu);
  b.byPath.erase(path);
}

std::optional<platform::FileIdentity> builtFile(const std::string& path) {
  Builds& b = builds();
  std::lock_guard<std::mutex> lock(b.mu);
  auto found = b.byPath.find(path);
  if (found == b.byPath.end()) return std::nullopt;
  // Copied out while the lock is held, so a later erase cannot touch the caller's value.
  return found->second;
}
