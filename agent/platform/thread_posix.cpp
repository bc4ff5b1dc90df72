#include <pthread.h>

#include "platform/error_text.hpp"
#include "platform/thread.hpp"

namespace platform {

namespace {

// Enough for the deepest path (a connection loop reading a message into a
// 16 KiB buffer and compiling); the sanitizers' redzones need more.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr size_t kStackSize = 1024 * 1024;
#else
constexpr size_t kStackSize = 128 * 1024;
#endif

struct Start {
  void (*entry)(void*);
  void* arg;
};

void* runEntry(void* start) {
  const Start s = *static_cast<Start*>(start);
  delete static_cast<Start*>(start);
  s.entry(s.arg);
  return nullptr;
}

}  // namespace

Result<> startSystemThread(void (*entry)(void*), void* arg) {
  pthread_attr_t attr;
  if (const int rc = pthread_attr_init(&attr); rc != 0)
    return Result<>::failure(systemMessage(static_cast<unsigned long>(rc)));
  pthread_attr_setstacksize(&attr, kStackSize);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  auto* start = new Start{entry, arg};
  pthread_t thread;
  const int rc = pthread_create(&thread, &attr, runEntry, start);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete start;
    return Result<>::failure(systemMessage(static_cast<unsigned long>(rc)));
  }
  return Result<>::success();
}

}  // namespace platform
