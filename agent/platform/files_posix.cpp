#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/error_text.hpp"
#include "platform/files.hpp"
#include "platform/owned_fd_posix.hpp"

namespace platform {

namespace {

// Drops trailing slashes, except the one that is the whole root.
std::string withoutTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// Creates one directory; an existing directory is fine.
Result<> makeParent(const std::string& dir) {
  if (::mkdir(dir.c_str(), 0755) == 0) return Result<>::success();
  int code = errno;
  struct stat st {};
  // mkdir may report EACCES or EROFS for a directory that is already there.
  if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Result<>::success();
  return Result<>::failure(errorText("mkdir", dir, static_cast<unsigned long>(code)));
}

// The temporary directory is shared with other users: someone else could
// have put a symlink or a directory of theirs at our fixed workspace path,
// to read or swap the files we write and run there. Such a directory is
// refused and left as it is.
Result<> checkPrivateDir(const std::string& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return Result<>::failure(lastErrorText("lstat", dir));
  const char* problem = nullptr;
  if (S_ISLNK(st.st_mode)) {
    problem = "is a symbolic link, not a private directory";
  } else if (!S_ISDIR(st.st_mode)) {
    problem = "exists and is not a directory";
  } else if (st.st_uid != ::geteuid()) {
    problem = "is a directory owned by another user";
  } else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    problem = "is a directory writable by group or others";
  }
  if (problem == nullptr) return Result<>::success();
  return Result<>::failure("mkdir " + dir + ": " + problem);
}

}  // namespace

std::string tempDir() {
  const char* env = std::getenv("TMPDIR");
  if (env == nullptr || *env == '\0') return "/tmp";
  std::string dir = withoutTrailingSlashes(env);
  // The compiler runs in the workspace, not in our directory, and the
  // executable's path goes to the page: a relative TMPDIR is taken against
  // the current directory once, here.
  if (!isAbsolutePath(dir)) {
    std::string cwd = currentDir();
    if (!cwd.empty()) dir = joinPath(cwd, dir);
  }
  return dir;
}

std::string ownExecutablePath() {
  std::string buf(256, '\0');
  for (;;) {
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return {};
    // readlink truncates silently; a result that fills the buffer may be cut.
    if (static_cast<size_t>(n) < buf.size()) return buf.substr(0, static_cast<size_t>(n));
    buf.resize(buf.size() * 2);
  }
}

std::string currentDir() {
  std::string buf(256, '\0');
  for (;;) {
    if (::getcwd(buf.data(), buf.size()) != nullptr) return buf.c_str();
    if (errno != ERANGE) return {};
    buf.resize(buf.size() * 2);
  }
}

char pathSeparator() { return '/'; }
char pathListSeparator() { return ':'; }

std::string joinPath(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (dir.back() == '/') return dir + name;
  return dir + '/' + name;
}

std::string parentDir(const std::string& path) {
  if (path.empty()) return {};
  std::string p = withoutTrailingSlashes(path);
  size_t slash = p.find_last_of('/');
  if (slash == std::string::npos) return ".";
  size_t end = p.find_last_not_of('/', slash);
  if (end == std::string::npos) return "/";
  return p.substr(0, end + 1);
}

bool isAbsolutePath(const std::string& path) { return !path.empty() && path.front() == '/'; }

Result<> createWorkDir(const std::string& dir) {
  std::string target = withoutTrailingSlashes(dir);
  for (size_t slash = target.find('/', 1); slash != std::string::npos; slash = target.find('/', slash + 1)) {
    if (target[slash - 1] == '/') continue;  // "a//b": the part before was made already
    Result<> made = makeParent(target.substr(0, slash));
    if (!made.ok()) return made;
  }
  // Made with 0700 so that no other user can ever look in, even for a moment.
  if (::mkdir(target.c_str(), 0700) != 0 && errno != EEXIST) {
    return Result<>::failure(lastErrorText("mkdir", target));
  }
  // Checked also when just made: another user may have raced us to the name.
  return checkPrivateDir(target);
}

void removeFile(const std::string& path) { ::unlink(path.c_str()); }

Result<> writeFile(const std::string& path, const std::string& data) {
  // O_NOFOLLOW: a symlink planted at the path must not redirect our write.
  OwnedFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd) return Result<>::failure(lastErrorText("open", path));
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd.get(), data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Result<>::failure(lastErrorText("write", path));
    done += static_cast<size_t>(n);
  }
  // Some file systems report a failed write only when the file is closed,
  // so this close is part of the write.
  if (::close(fd.release()) != 0 && errno != EINTR) return Result<>::failure(lastErrorText("write", path));
  return Result<>::success();
}

Result<> checkExists(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Result<>::failure(lastErrorText("stat", path));
  return Result<>::success();
}

bool isExecutableFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
}

bool sameFile(const std::string& a, const std::string& b) {
  struct stat sa {};
  struct stat sb {};
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

std::optional<std::string> getEnv(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace platform
