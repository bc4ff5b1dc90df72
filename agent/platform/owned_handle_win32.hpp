#pragma once
// A Windows handle with one owner, closed when the owner drops it. Windows
// calls say "no handle" in two ways: CreateFileW, CreateNamedPipeW and their
// kind return INVALID_HANDLE_VALUE, OpenProcess, CreateEventW, CreateJobObjectW
// and most others return null. Both are taken as empty and held as null, so
// a failed call of either kind can be wrapped before it is checked, and
// `if (handle)` is the one test. INVALID_HANDLE_VALUE is also what
// GetCurrentProcess() returns, a pseudo-handle that nobody owns or closes.
// Only Windows code includes this header.
#include <windows.h>

#include <utility>

namespace platform {

class OwnedHandle {
 public:
  OwnedHandle() = default;
  explicit OwnedHandle(HANDLE h) : h_(orEmpty(h)) {}
  ~OwnedHandle() { reset(); }
  OwnedHandle(OwnedHandle&& other) noexcept : h_(other.release()) {}
  OwnedHandle& operator=(OwnedHandle&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  OwnedHandle(const OwnedHandle&) = delete;
  OwnedHandle& operator=(const OwnedHandle&) = delete;

  // The handle, still owned here; null when empty.
  HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }

  // Gives the handle up without closing it; the caller owns it now.
  HANDLE release() { return std::exchange(h_, nullptr); }

  // Closes the handle held, if any, and holds h instead.
  void reset(HANDLE h = nullptr) {
    const HANDLE old = std::exchange(h_, orEmpty(h));
    if (old != nullptr) CloseHandle(old);
  }

 private:
  static HANDLE orEmpty(HANDLE h) { return h == INVALID_HANDLE_VALUE ? nullptr : h; }

  HANDLE h_ = nullptr;
};

}  // namespace platform
