#pragma once
// Threads for connections and runs. The agent runs one thread per
// connection and two per run (one reads the program's standard output and
// waits for it, the other reads its standard error), besides the one that
// keeps every run's time limit and the log's writer; each needs little
// stack, and starting and ending a system thread costs more than a short
// connection's whole work (the stack is mapped, touched and given back,
// which on a multi-core machine means flushing every core's address
// cache). So a thread whose work is done waits for the next work for a
// while instead of ending, and new threads get a small stack. thread_common.cpp keeps the waiting
// threads; thread_posix.cpp and thread_win32.cpp start system threads.
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "result.hpp"

namespace platform {

// What a thread runs: any callable, moved in, also one that can only be
// moved (a connection's thread owns its socket).
class ThreadBody {
 public:
  // Not explicit: a lambda converts to it as to a std::function.
  template <class F>
  requires(!std::is_same_v<std::decay_t<F>, ThreadBody>) ThreadBody(F body)
      : impl_(std::make_unique<Impl<F>>(std::move(body))) {}
  void operator()() { impl_->run(); }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void run() = 0;
  };
  template <class F>
  struct Impl final : Base {
    explicit Impl(F f) : body(std::move(f)) {}
    void run() override { body(); }
    F body;
  };
  std::unique_ptr<Base> impl_;
};

// Work that is waited for: join() or the destructor waits until the body
// has returned (and its captures are destroyed).
class Thread {
 public:
  Thread() = default;
  ~Thread();
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  // Starts body at once, unless this thread runs a body already. When no
  // thread can be had, body has not run (and is destroyed) and the error is
  // the system's message alone, for the caller to say what it was for.
  Result<> start(ThreadBody body);
  // Waits for the body; at once when none was started.
  void join();

  struct Job;

 private:
  std::shared_ptr<Job> job_;  // null when no thread was had or it has been joined
};

// Starts body on a thread that nobody waits for. Fails as Thread::start.
Result<> startDetachedThread(ThreadBody body);

// Starts a system thread with a small stack that runs entry(arg) and is
// never joined (the pool's threads, and the log's writer, which must not
// wait behind connections for a pool thread). Fails as Thread::start.
Result<> startSystemThread(void (*entry)(void*), void* arg);

}  // namespace platform
