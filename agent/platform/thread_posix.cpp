#include <pthread.h>

#include <utility>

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

void* runBody(void* arg) {
  std::unique_ptr<ThreadBody> body(static_cast<ThreadBody*>(arg));
  (*body)();
  return nullptr;
}

// Starts body on a new thread; false (body not run) when none could be had.
bool startThread(ThreadBody body, bool detached, pthread_t& thread) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  pthread_attr_setstacksize(&attr, kStackSize);
  if (detached) pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  auto owned = std::make_unique<ThreadBody>(std::move(body));
  const int rc = pthread_create(&thread, &attr, runBody, owned.get());
  pthread_attr_destroy(&attr);
  if (rc != 0) return false;
  owned.release();  // the thread owns it now
  return true;
}

}  // namespace

struct Thread::Handle {
  pthread_t thread;
};

Thread::Thread(ThreadBody body) {
  pthread_t thread;
  if (startThread(std::move(body), false, thread)) handle_ = std::make_unique<Handle>(Handle{thread});
}

Thread::~Thread() { join(); }

bool Thread::started() const { return handle_ != nullptr; }

void Thread::join() {
  if (!handle_) return;
  pthread_join(handle_->thread, nullptr);
  handle_.reset();
}

bool startDetachedThread(ThreadBody body) {
  pthread_t thread;
  return startThread(std::move(body), true, thread);
}

}  // namespace platform
