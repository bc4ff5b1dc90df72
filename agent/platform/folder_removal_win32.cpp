/*
 * Empties a folder one level deep, then removes it; each file, and the folder itself, may be
 * retried for about a second.
 */
#include <windows.h>

#include <string>

#include "platform/folder_removal.hpp"
#include "platform/held_files_win32.hpp"
#include "platform/wide_text.hpp"

namespace platform {

void removeFolder(const std::string& path) {
  const std::wstring folder = widen(path);
  WIN32_FIND_DATAW found{};
  HANDLE search = FindFirstFileW((folder + L"\\*").c_str(), &found);
  if (search != INVALID_HANDLE_VALUE) {
    do {
      // This skips "." and ".." too; continue still goes through FindNextFileW.
      if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) continue;
      const std::wstring file = folder + L"\\" + found.cFileName;
      // A scanner may hold a new file open for a moment.
      retryWhileHeld([&] { return DeleteFileW(file.c_str()) != 0; });
    } while (FindNextFileW(search, &found));
    // Closed before the removal, because an open search handle keeps the folder in place.
    FindClose(search);
  }
  retryWhileHeld([&] { return RemoveDirectoryW(folder.c_str()) != 0; });
}

}  // namespace platform
