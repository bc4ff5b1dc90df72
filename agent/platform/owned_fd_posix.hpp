#pragma once
// A POSIX descriptor with one owner, closed when the owner drops it. Empty
// is -1; any negative value given to it (a failed open() or socket()) is
// taken as empty, so a failed call can be wrapped before it is checked.
// Only POSIX code includes this header.
#include <unistd.h>

#include <utility>

namespace platform {

class OwnedFd {
 public:
  OwnedFd() = default;
  explicit OwnedFd(int fd) : fd_(fd < 0 ? -1 : fd) {}
  ~OwnedFd() { reset(); }
  OwnedFd(OwnedFd&& other) noexcept : fd_(other.release()) {}
  OwnedFd& operator=(OwnedFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;

  // The descriptor, still owned here; -1 when empty.
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

  // Gives the descriptor up without closing it; the caller owns it now.
  int release() { return std::exchange(fd_, -1); }

  // Closes the descriptor held, if any, and holds fd instead. close() is
  // not retried on EINTR: on Linux the descriptor is gone either way, and a
  // second close could hit one another thread has just opened.
  void reset(int fd = -1) {
    const int old = std::exchange(fd_, fd < 0 ? -1 : fd);
    if (old >= 0) ::close(old);
  }

 private:
  int fd_ = -1;
};

}  // namespace platform
