#include <windows.h>
#include <process.h>

#include <utility>

#include "platform/thread.hpp"

namespace platform {

namespace {

// Reserved, not committed: Windows commits stack pages as they are touched.
constexpr unsigned kStackReserve = 256 * 1024;

unsigned __stdcall runBody(void* arg) {
  std::unique_ptr<ThreadBody> body(static_cast<ThreadBody*>(arg));
  (*body)();
  return 0;
}

// Starts body on a new thread; its handle, or null (body not run) when
// none could be had. _beginthreadex rather than CreateThread, so that the C
// runtime sets up and frees what it keeps per thread.
HANDLE startThread(ThreadBody body) {
  auto owned = std::make_unique<ThreadBody>(std::move(body));
  const uintptr_t handle =
      _beginthreadex(nullptr, kStackReserve, runBody, owned.get(), STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (handle == 0) return nullptr;
  owned.release();  // the thread owns it now
  return reinterpret_cast<HANDLE>(handle);
}

}  // namespace

struct Thread::Handle {
  HANDLE thread;
};

Thread::Thread(ThreadBody body) {
  if (HANDLE thread = startThread(std::move(body))) handle_ = std::make_unique<Handle>(Handle{thread});
}

Thread::~Thread() { join(); }

bool Thread::started() const { return handle_ != nullptr; }

void Thread::join() {
  if (!handle_) return;
  WaitForSingleObject(handle_->thread, INFINITE);
  CloseHandle(handle_->thread);
  handle_.reset();
}

bool startDetachedThread(ThreadBody body) {
  HANDLE thread = startThread(std::move(body));
  if (thread == nullptr) return false;
  CloseHandle(thread);
  return true;
}

}  // namespace platform
