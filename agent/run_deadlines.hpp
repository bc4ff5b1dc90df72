#pragma once
// One thread that keeps the time limits of every run. A run's limit must not
// depend on getting a thread when the run starts (a system short of threads
// has none to give then), so this one is started once, with the agent, and
// each run only hands it a deadline.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "result.hpp"

namespace platform {
class Thread;
}

class Deadlines {
 public:
  using Clock = std::chrono::steady_clock;
  using Id = uint64_t;

  Deadlines();
  // Stops the thread; entries not yet due are dropped.
  ~Deadlines();
  Deadlines(const Deadlines&) = delete;
  Deadlines& operator=(const Deadlines&) = delete;

  // Starts the thread unless it runs already. Fails, with the system's
  // message, when no thread could be had.
  Result<> start();

  // Calls due on the service's thread once when has come (at once if it has
  // passed). due must not wait: every other deadline waits behind it. It may
  // add entries of its own.
  Id add(Clock::time_point when, std::function<void()> due);

  // Forgets an entry. Afterwards its due is not called, unless it has been
  // called already or is being called right now.
  void cancel(Id id);

 private:
  void serve();

  std::mutex mu_;
  std::condition_variable changed_;
  // In order of their time; the id keeps equal times apart and in order of adding.
  std::map<std::pair<Clock::time_point, Id>, std::function<void()>> entries_;
  Id nextId_ = 1;
  bool stopping_ = false;
  std::unique_ptr<platform::Thread> thread_;
};

// The agent's one service, started by the first call that can start it.
// Fails as Deadlines::start while no thread could be had for it.
Result<Deadlines*> runDeadlines();
