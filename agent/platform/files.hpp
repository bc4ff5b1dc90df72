#pragma once
// File system, environment and path facilities. files_posix.cpp and
// files_win32.cpp implement them; paths are UTF-8 in the program and native
// at the system boundary.
#include <cstdint>
#include <optional>
#include <string>

#include "result.hpp"

namespace platform {

// Which file a path named at one moment: the same device and inode (on
// Windows nothing is compared, and both are 0).
struct FileIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;

  bool operator==(const FileIdentity&) const = default;
};

// The system temporary directory, without a trailing separator.
std::string tempDir();
// The full path of the running executable; empty when it cannot be found.
std::string ownExecutablePath();
// The process's current directory; empty when it cannot be found.
std::string currentDir();

// The native path separator and the PATH list separator.
char pathSeparator();
char pathListSeparator();
std::string joinPath(const std::string& dir, const std::string& name);
// The directory part of path: "." for a bare name, and empty for an empty
// path, so that a caller can tell an unknown path from a known one.
std::string parentDir(const std::string& path);
bool isAbsolutePath(const std::string& path);

// Creates dir and its missing parents. On POSIX the last component is made
// private (0700), and an existing one must be a real directory owned by us
// and not writable by group or others.
Result<> createWorkDir(const std::string& dir);
// Deletes a file; errors are of no interest to any caller. On Windows a
// file that a running program was started from cannot be deleted: it is
// renamed aside in its directory instead ("<path>.aside-<unique>"), and a
// later call for the same path deletes what was moved aside once nothing
// runs from it any more.
void removeFile(const std::string& path);
// Creates or truncates path and writes data to it, never through a symlink
// on POSIX. On Windows both wait, up to about a second, for a file that
// another process (a scanner) holds open for a moment.
Result<> writeFile(const std::string& path, const std::string& data);
// Succeeds when the file system has an entry at path (a directory counts);
// otherwise the error says why not ("stat <path>: <system message>").
Result<> checkExists(const std::string& path);
// True for a regular file that may be executed (on POSIX: an execute bit).
bool isExecutableFile(const std::string& path);
// True when both paths name the very same file.
bool sameFile(const std::string& a, const std::string& b);

std::optional<std::string> getEnv(const std::string& name);

}  // namespace platform
