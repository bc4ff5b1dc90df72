// The temporary directory is shared with every user of the machine. What we
// write and start there is safe only if nobody else can change the path that
// leads to it: each directory on the way must belong to root or to us, and
// one that others may write to must be sticky, so that they cannot rename
// or remove what is ours inside it (the rule sudo and OpenSSH apply to the
// paths they trust). The way is followed as the system follows it, through
// every symbolic link, so the directories that hold the links are checked
// as well as those they lead to.
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/error_text.hpp"
#include "platform/workspace_dir.hpp"

namespace platform {

namespace {

// The system's own bound on links followed for one path.
constexpr int kMaxLinks = 40;

bool ownedByRootOrUs(const struct stat& st) { return st.st_uid == 0 || st.st_uid == ::geteuid(); }

// Why someone other than root and us could change what lies in dir; empty
// when nobody could.
std::string unsafeBecause(const std::string& dir, const struct stat& st) {
  if (!ownedByRootOrUs(st)) {
    return dir + " belongs to another user (uid " + std::to_string(st.st_uid) +
           "), who could replace what lies below it";
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0) {
    return dir +
           " may be written by other users and has no sticky bit, so they could replace what lies below it";
  }
  return {};
}

// Pushes the parts of path onto pending, so that the first part is taken first.
void pushParts(const std::string& path, std::vector<std::string>& pending) {
  std::vector<std::string> parts;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t slash = path.find('/', pos);
    if (slash == std::string::npos) slash = path.size();
    if (slash > pos) parts.push_back(path.substr(pos, slash - pos));
    pos = slash + 1;
  }
  pending.insert(pending.end(), parts.rbegin(), parts.rend());
}

std::string readLink(const std::string& path) {
  std::string buf(256, '\0');
  for (;;) {
    ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) return {};
    if (static_cast<size_t>(n) < buf.size()) return buf.substr(0, static_cast<size_t>(n));
    buf.resize(buf.size() * 2);
  }
}

}  // namespace

// Every directory the system passes through to reach dir (an absolute
// path) is checked, and dir itself.
Result<> checkWayIsSafe(const std::string& dir, const std::string& context) {
  auto unsafe = [&](const std::string& why) { return Result<>::failure(context + ": " + why); };
  struct stat st {};
  if (::lstat("/", &st) != 0) return Result<>::failure(lastErrorText("lstat", "/"));
  if (std::string why = unsafeBecause("/", st); !why.empty()) return unsafe(why);

  std::vector<std::string> pending;
  pushParts(dir, pending);
  std::string reached = "/";  // a real directory, checked, with no link in it
  int links = 0;
  while (!pending.empty()) {
    const std::string part = std::move(pending.back());
    pending.pop_back();
    if (part == ".") continue;
    if (part == "..") {
      reached = parentDir(reached);
      continue;
    }
    const std::string next = joinPath(reached, part);
    if (::lstat(next.c_str(), &st) != 0) return Result<>::failure(lastErrorText("lstat", next));
    if (S_ISLNK(st.st_mode)) {
      // A link that its owner may point elsewhere at any time.
      if (!ownedByRootOrUs(st)) {
        return unsafe(next + " is a symbolic link of another user (uid " + std::to_string(st.st_uid) + ")");
      }
      if (++links > kMaxLinks) return Result<>::failure(errorText("stat", dir, ELOOP));
      const std::string target = readLink(next);
      if (target.empty()) return Result<>::failure(lastErrorText("readlink", next));
      if (target.front() == '/') reached = "/";
      pushParts(target, pending);
      continue;
    }
    if (!S_ISDIR(st.st_mode)) return Result<>::failure(errorText("stat", next, ENOTDIR));
    if (std::string why = unsafeBecause(next, st); !why.empty()) return unsafe(why);
    reached = next;
  }
  return Result<>::success();
}

namespace {

// Something other than a missing entry stands at path: a directory, link or
// file that createWorkDir refused.
bool somethingAt(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// A directory that no other user can name in advance, for when another has
// taken both names in the temporary directory: a name in the learner's own
// runtime directory, or else one made at random by mkdtemp, once for this
// start of the agent and removed when it ends.
class PrivateWorkDir {
 public:
  Result<std::string> get(const std::string& tempDir, const std::string& name) {
    std::lock_guard<std::mutex> lock(mu_);
    if (std::optional<std::string> runtime = runtimeDir()) {
      const std::string dir = joinPath(*runtime, name);
      if (createWorkDir(dir).ok()) return Result<std::string>::success(dir);
    }
    // Made again should it have gone (a cleaner of old temporary files,
    // say): the old name may be somebody else's by now.
    if (!made_.empty() && createWorkDir(made_).ok()) return Result<std::string>::success(made_);
    std::string pattern = joinPath(tempDir, name + "-XXXXXX");
    if (::mkdtemp(pattern.data()) == nullptr) {
      return Result<std::string>::failure(lastErrorText("mkdtemp", joinPath(tempDir, name + "-XXXXXX")));
    }
    made_ = pattern;
    if (!removalPlanned_) removalPlanned_ = std::atexit(removeAtExit) == 0;
    return Result<std::string>::success(made_);
  }

  static void removeAtExit() {
    PrivateWorkDir& dir = instance();
    // A compile that holds the lock at exit would hold it for ever.
    std::unique_lock<std::mutex> lock(dir.mu_, std::try_to_lock);
    if (!lock.owns_lock() || dir.made_.empty()) return;
    // Deepest first, links removed and never followed.
    ::nftw(
        dir.made_.c_str(),
        [](const char* path, const struct stat*, int type, struct FTW*) {
          if (type == FTW_DP) {
            ::rmdir(path);
          } else {
            ::unlink(path);
          }
          return 0;
        },
        16, FTW_DEPTH | FTW_PHYS);
    dir.made_.clear();
  }

  static PrivateWorkDir& instance() {
    static PrivateWorkDir* dir = new PrivateWorkDir;  // still there for the exit handler
    return *dir;
  }

 private:
  // XDG_RUNTIME_DIR when it is a real directory of ours that nobody else
  // may enter (0700, as the session manager makes it).
  static std::optional<std::string> runtimeDir() {
    const char* env = std::getenv("XDG_RUNTIME_DIR");
    if (env == nullptr || env[0] != '/') return std::nullopt;
    struct stat st {};
    if (::lstat(env, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
        (st.st_mode & 07777) != 0700) {
      return std::nullopt;
    }
    return std::string(env);
  }

  std::mutex mu_;
  std::string made_;
  bool removalPlanned_ = false;
};

}  // namespace

Result<WorkDir> prepareWorkDir(const std::string& tempDir, const std::string& name) {
  WorkDir dir{joinPath(tempDir, name), false, {}};
  Result<> made = createWorkDir(dir.path);
  if (!made.ok() && somethingAt(dir.path)) {
    // Another user may take the fixed name before we ever do; a name that
    // only we can have keeps the learner compiling.
    dir.fixedRefused = made.error;
    dir.perUser = true;
    dir.path = joinPath(tempDir, name + "-" + std::to_string(::geteuid()));
    made = createWorkDir(dir.path);
    if (!made.ok() && somethingAt(dir.path)) {
      // That name can be foreseen and taken too.
      dir.fixedRefused += "; " + made.error;
      Result<std::string> own = PrivateWorkDir::instance().get(tempDir, name);
      if (!own.ok()) return Result<WorkDir>::failure(own);
      dir.path = own.value;
      made = Result<>::success();
    }
  }
  if (!made.ok()) return Result<WorkDir>::failure(made);
  if (Result<> safe = checkWayIsSafe(dir.path, "mkdir " + dir.path); !safe.ok()) {
    return Result<WorkDir>::failure(safe);
  }
  return Result<WorkDir>::success(std::move(dir));
}

void removePrivateWorkDir() { PrivateWorkDir::removeAtExit(); }

Result<FileIdentity> fileIdentity(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return Result<FileIdentity>::failure(lastErrorText("stat", path));
  return Result<FileIdentity>::success(
      FileIdentity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)});
}

}  // namespace platform
