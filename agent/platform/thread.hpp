#pragma once
// Threads with small stacks. The agent runs one thread per connection and
// four per run, and none of them needs more than a few tens of kilobytes of
// stack; the systems' defaults (8 MiB of address space on Linux, 1 MiB on
// Windows) would cost far more than the work. thread_posix.cpp and
// thread_win32.cpp implement this.
#include <memory>
#include <utility>

namespace platform {

// What a thread runs: any callable, moved in, also one that can only be
// moved (a connection's thread owns its socket).
class ThreadBody {
 public:
  // Not explicit: a lambda converts to it as to a std::function.
  template <class F>
  ThreadBody(F body) : impl_(std::make_unique<Impl<F>>(std::move(body))) {}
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

// A thread that is waited for: join() or the destructor waits until body
// has returned.
class Thread {
 public:
  // Starts body at once; started() tells whether a thread could be had.
  explicit Thread(ThreadBody body);
  ~Thread();
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  bool started() const;
  void join();

  struct Handle;

 private:
  std::unique_ptr<Handle> handle_;  // null when no thread was started or it has been joined
};

// Starts body on a thread that nobody waits for. False when no thread could
// be had; body has then not run.
bool startDetachedThread(ThreadBody body);

}  // namespace platform
