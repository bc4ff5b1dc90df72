#pragma once
// Scanners (Defender, indexers) open a new executable or source file for a
// moment after it is written. Meanwhile deleting, rewriting or starting it
// fails, and a file deleted while another handle is open is only marked for
// deletion: its name stays, and creating it again is refused with access
// denied until the last handle closes (DeleteFile,
// https://learn.microsoft.com/en-us/windows/win32/api/fileapi/nf-fileapi-deletefilew).
// Those operations on workspace files are retried briefly. Only Windows
// code includes this header.
#include <windows.h>

namespace platform {

// How long an operation on a file held by another process is retried.
constexpr DWORD kHeldFileRetryMs = 1000;
constexpr DWORD kHeldFileRetryStepMs = 50;

// The errors that a moment's open handle of another process causes.
inline bool heldByAnother(DWORD error) {
  return error == ERROR_SHARING_VIOLATION || error == ERROR_ACCESS_DENIED || error == ERROR_DELETE_PENDING;
}

// Calls attempt() until it returns true, fails with an error that no other
// process's handle explains, or about a second has passed. Returns the last
// result; GetLastError() then holds the last attempt's error.
template <class Attempt>
bool retryWhileHeld(Attempt attempt) {
  const ULONGLONG start = GetTickCount64();
  for (;;) {
    if (attempt()) return true;
    const DWORD error = GetLastError();
    if (!heldByAnother(error) || GetTickCount64() - start >= kHeldFileRetryMs) {
      SetLastError(error);
      return false;
    }
    Sleep(kHeldFileRetryStepMs);
  }
}

}  // namespace platform
