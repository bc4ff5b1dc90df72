#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdio>

#include "platform/error_text.hpp"
#include "platform/files.hpp"
#include "platform/held_files_win32.hpp"
#include "platform/owned_handle_win32.hpp"
#include "platform/wide_text.hpp"

namespace platform {

namespace {

bool isSlash(char c) { return c == '\\' || c == '/'; }

bool hasDrive(const std::string& path) {
  if (path.size() < 2 || path[1] != ':') return false;
  char c = path[0];
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// Length of the part of path that names a root and has no parent: "C:\",
// "C:", "\", or "\\server\share\" of a UNC path.
size_t rootLength(const std::string& path) {
  if (hasDrive(path)) return path.size() > 2 && isSlash(path[2]) ? 3 : 2;
  if (path.size() >= 2 && isSlash(path[0]) && isSlash(path[1])) {
    size_t server = path.find_first_of("\\/", 2);
    if (server == std::string::npos) return path.size();
    size_t share = path.find_first_of("\\/", server + 1);
    return share == std::string::npos ? path.size() : share + 1;
  }
  return !path.empty() && isSlash(path[0]) ? 1 : 0;
}

std::string withoutTrailingSlashes(std::string path) {
  size_t root = rootLength(path);
  while (path.size() > root && isSlash(path.back())) path.pop_back();
  return path;
}

bool isDirectory(const std::wstring& path) {
  DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// Creates one directory; an existing directory is fine.
Result<> makeDir(const std::string& dir) {
  std::wstring wide = widen(dir);
  if (CreateDirectoryW(wide.c_str(), nullptr)) return Result<>::success();
  DWORD code = GetLastError();
  // A parent such as "C:\Users" may refuse creation with access denied
  // although it exists.
  if (isDirectory(wide)) return Result<>::success();
  return Result<>::failure(errorText("mkdir", dir, code));
}

// Calls an API of the "fill this buffer or tell me the size needed" kind
// until the buffer is big enough. fill returns the length written, the size
// needed when the buffer is too small, or 0 on failure.
template <class Fill>
std::wstring fillGrowing(Fill fill) {
  std::wstring buf(MAX_PATH + 1, L'\0');
  for (;;) {
    DWORD n = fill(buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return {};
    if (n < buf.size()) return buf.substr(0, n);
    buf.resize(std::max<size_t>(n, buf.size() * 2));
  }
}

bool fileIdentity(const std::string& path, BY_HANDLE_FILE_INFORMATION& info) {
  // No access rights are needed to read the identity; backup semantics let
  // directories be opened too.
  const OwnedHandle file(CreateFileW(widen(path).c_str(), 0,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                     OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!file) return false;
  return GetFileInformationByHandle(file.get(), &info) != 0;
}

// While another handle is open a deleted file is only marked for deletion:
// its name stays and the compiler could not create it anew. Done only once
// the name has gone.
bool deleteNow(const std::wstring& wide) {
  if (!DeleteFileW(wide.c_str())) return false;
  if (GetFileAttributesW(wide.c_str()) == INVALID_FILE_ATTRIBUTES) {
    const DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return true;
  }
  SetLastError(ERROR_DELETE_PENDING);
  return false;
}

// A program still running from the file keeps it from being deleted
// (access denied) for as long as it runs, up to the time limit, and the
// compiler could not write its new output. The file system lets a running
// image be renamed, though: it moves aside under a name of ours in the same
// directory, and the name it had is free at once.
// https://learn.microsoft.com/en-us/windows/win32/api/winbase/nf-winbase-movefileexw
std::string asidePrefix(const std::string& path) { return path + ".aside-"; }

bool moveAside(const std::string& path) {
  static std::atomic<unsigned> count{0};
  char unique[40];
  std::snprintf(unique, sizeof unique, "%lx-%llx-%x", GetCurrentProcessId(),
                static_cast<unsigned long long>(GetTickCount64()), count.fetch_add(1));
  return MoveFileExW(widen(path).c_str(), widen(asidePrefix(path) + unique).c_str(), 0) != 0;
}

// What was moved aside goes as soon as no program runs from it any more;
// one still running refuses, and is tried again next time.
void deleteMovedAside(const std::string& path) {
  WIN32_FIND_DATAW found{};
  HANDLE search = FindFirstFileW(widen(asidePrefix(path) + "*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return;
  const std::string dir = parentDir(path);
  do {
    DeleteFileW(widen(joinPath(dir, narrow(found.cFileName))).c_str());
  } while (FindNextFileW(search, &found));
  FindClose(search);
}

}  // namespace

std::string tempDir() {
  std::string dir = narrow(fillGrowing([](wchar_t* buf, DWORD size) { return GetTempPathW(size, buf); }));
  return withoutTrailingSlashes(dir);
}

std::string ownExecutablePath() {
  std::wstring buf(MAX_PATH + 1, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return {};
    // A full buffer means the path was cut short; there is no size hint.
    if (n < buf.size()) return narrow(std::wstring_view(buf.data(), n));
    buf.resize(buf.size() * 2);
  }
}

std::string currentDir() {
  return narrow(fillGrowing([](wchar_t* buf, DWORD size) { return GetCurrentDirectoryW(size, buf); }));
}

char pathSeparator() { return '\\'; }
char pathListSeparator() { return ';'; }

std::string joinPath(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (isSlash(dir.back())) return dir + name;
  return dir + '\\' + name;
}

std::string parentDir(const std::string& path) {
  if (path.empty()) return {};
  std::string p = withoutTrailingSlashes(path);
  size_t root = rootLength(p);
  size_t slash = p.find_last_of("\\/");
  if (slash == std::string::npos || slash < root) return root > 0 ? p.substr(0, root) : ".";
  size_t end = slash;
  while (end > root && isSlash(p[end - 1])) --end;
  return p.substr(0, std::max(end, root));
}

bool isAbsolutePath(const std::string& path) {
  if (path.size() >= 3 && hasDrive(path) && isSlash(path[2])) return true;
  return path.size() >= 2 && path[0] == '\\' && path[1] == '\\';
}

Result<> createWorkDir(const std::string& dir) {
  std::string target = withoutTrailingSlashes(dir);
  size_t root = rootLength(target);
  for (size_t slash = target.find_first_of("\\/", root); slash != std::string::npos;
       slash = target.find_first_of("\\/", slash + 1)) {
    if (isSlash(target[slash - 1])) continue;  // "a\\b": the part before was made already
    Result<> made = makeDir(target.substr(0, slash));
    if (!made.ok()) return made;
  }
  std::wstring wide = widen(target);
  if (CreateDirectoryW(wide.c_str(), nullptr)) return Result<>::success();
  DWORD code = GetLastError();
  if (code == ERROR_ALREADY_EXISTS && isDirectory(wide)) return Result<>::success();
  return Result<>::failure(errorText("mkdir", target, code));
}

void removeFile(const std::string& path) {
  deleteMovedAside(path);
  const std::wstring wide = widen(path);
  retryWhileHeld([&] { return deleteNow(wide) || moveAside(path); });
}

Result<> writeFile(const std::string& path, const std::string& data) {
  // A null security descriptor leaves the handle uninheritable, so a child
  // started meanwhile on another thread cannot keep the file open.
  const std::wstring wide = widen(path);
  OwnedHandle file;
  retryWhileHeld([&] {
    file.reset(CreateFileW(wide.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr));
    return static_cast<bool>(file);
  });
  if (!file) return Result<>::failure(lastErrorText("open", path));
  // WriteFile counts in 32 bits; big sources go in chunks.
  constexpr size_t kChunk = size_t{1} << 24;
  size_t done = 0;
  while (done < data.size()) {
    DWORD size = static_cast<DWORD>(std::min(kChunk, data.size() - done));
    DWORD written = 0;
    if (!WriteFile(file.get(), data.data() + done, size, &written, nullptr)) {
      return Result<>::failure(lastErrorText("write", path));
    }
    // A disk file takes all or fails; nothing taken would loop forever.
    if (written == 0) return Result<>::failure(errorText("write", path, ERROR_WRITE_FAULT));
    done += written;
  }
  return Result<>::success();
}

Result<> checkExists(const std::string& path) {
  if (GetFileAttributesW(widen(path).c_str()) == INVALID_FILE_ATTRIBUTES) {
    return Result<>::failure(lastErrorText("stat", path));
  }
  return Result<>::success();
}

bool isExecutableFile(const std::string& path) {
  DWORD attributes = GetFileAttributesW(widen(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

bool sameFile(const std::string& a, const std::string& b) {
  BY_HANDLE_FILE_INFORMATION ia{};
  BY_HANDLE_FILE_INFORMATION ib{};
  if (!fileIdentity(a, ia) || !fileIdentity(b, ib)) return false;
  return ia.dwVolumeSerialNumber == ib.dwVolumeSerialNumber && ia.nFileIndexHigh == ib.nFileIndexHigh &&
         ia.nFileIndexLow == ib.nFileIndexLow;
}

std::optional<std::string> getEnv(const std::string& name) {
  std::wstring wideName = widen(name);
  std::wstring buf(64, L'\0');
  for (;;) {
    SetLastError(ERROR_SUCCESS);
    DWORD n = GetEnvironmentVariableW(wideName.c_str(), buf.data(), static_cast<DWORD>(buf.size()));
    // 0 is both "not set" and "set to the empty string"; only the error tells.
    if (n == 0) {
      if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    if (n < buf.size()) return narrow(std::wstring_view(buf.data(), n));
    buf.resize(n);
  }
}

}  // namespace platform
