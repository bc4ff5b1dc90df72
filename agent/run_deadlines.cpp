/*
 * Calls functions at set times on one thread: add files them in a map sorted by time, and serve
 * sleeps until the first is due, then calls it. The mutex guards the map and the stop flag.
 * Nothing is called until start has succeeded.
 */
#include "run_deadlines.hpp"

#include "platform/thread.hpp"

Deadlines::Deadlines() = default;

Deadlines::~Deadlines() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  changed_.notify_all();
  // mu_ must be free here: serve needs it to wake and see stopping_.
  thread_.reset();  // joins
}

Result<> Deadlines::start() {
  std::lock_guard<std::mutex> lock(mu_);
  if (thread_) return Result<>::success();
  auto thread = std::make_unique<platform::Thread>();
  Result<> started = thread->start([this] { serve(); });
  if (started.ok()) thread_ = std::move(thread);
  return started;
}

Deadlines::Id Deadlines::add(Clock::time_point when, std::function<void()> due) {
  Id id = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    id = nextId_++;
    entries_.emplace(std::make_pair(when, id), std::move(due));
  }
  // The new entry may come before the one serve is sleeping towards.
  changed_.notify_all();
  return id;
}

void Deadlines::cancel(Id id) {
  std::function<void()> dropped;  // destroyed outside the lock: its captures may be big
  std::lock_guard<std::mutex> lock(mu_);
  // Keys sort by time first, so an id alone needs a scan.
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->first.second == id) {
      dropped = std::move(it->second);
      entries_.erase(it);
      return;
    }
  }
}

void Deadlines::serve() {
  std::unique_lock<std::mutex> lock(mu_);
  while (!stopping_) {
    if (entries_.empty()) {
      changed_.wait(lock);
      continue;
    }
    const auto first = entries_.begin();
    const Clock::time_point when = first->first.first;
    if (Clock::now() < when) {
      changed_.wait_until(lock, when);
      // Looks again from the top: the first entry may have changed meanwhile.
      continue;
    }
    std::function<void()> due = std::move(first->second);
    entries_.erase(first);
    // Unlocked because due may call add, which takes mu_.
    lock.unlock();
    due();
    due = nullptr;  // its captures go before the lock is taken again
    lock.lock();
  }
}

Result<Deadlines*> runDeadlines() {
  // Never destroyed: runs may still hand it deadlines while the agent exits.
  static Deadlines* deadlines = new Deadlines;
  Result<> started = deadlines->start();
  if (!started.ok()) return Result<Deadlines*>::failure(started);
  return Result<Deadlines*>::success(deadlines);
}
