#include <windows.h>
#include <process.h>

#include "platform/error_text.hpp"
#include "platform/thread.hpp"

namespace platform {

namespace {

// Reserved, not committed: Windows commits stack pages as they are touched.
constexpr unsigned kStackReserve = 256 * 1024;

struct Start {
  void (*entry)(void*);
  void* arg;
};

unsigned __stdcall runEntry(void* start) {
  const Start s = *static_cast<Start*>(start);
  delete static_cast<Start*>(start);
  s.entry(s.arg);
  return 0;
}

}  // namespace

// _beginthreadex rather than CreateThread, so that the C runtime sets up and
// frees what it keeps per thread.
Result<> startSystemThread(void (*entry)(void*), void* arg) {
  auto* start = new Start{entry, arg};
  const uintptr_t handle =
      _beginthreadex(nullptr, kStackReserve, runEntry, start, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (handle == 0) {
    // _beginthreadex leaves the system's reason in GetLastError().
    const DWORD error = GetLastError();
    delete start;
    return Result<>::failure(systemMessage(error));
  }
  CloseHandle(reinterpret_cast<HANDLE>(handle));
  return Result<>::success();
}

}  // namespace platform
