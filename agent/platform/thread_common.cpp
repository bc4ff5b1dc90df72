#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/thread.hpp"

namespace platform {

struct Thread::Job {
  explicit Job(ThreadBody b) : body(std::move(b)) {}
  std::optional<ThreadBody> body;  // emptied (captures destroyed) once it has run
  std::mutex mu;
  std::condition_variable doneChanged;
  bool done = false;
};

namespace {

using Job = Thread::Job;

// A waiting thread keeps its stack and the memory it touched; a few are
// plenty for connections opened one after another, and a burst of them
// ends threads beyond these instead of keeping them.
constexpr size_t kMaxWaiting = 8;
// A waiting thread ends after this long without work.
constexpr std::chrono::seconds kWaitLimit{30};

struct Worker {
  std::shared_ptr<Job> job;  // the next work; set by the one who wakes it
  std::condition_variable wake;
};

class Workers;
Workers& instance();

class Workers {
 public:
  Result<> run(std::shared_ptr<Job> job) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!waiting_.empty()) {
        Worker* worker = waiting_.back();
        waiting_.pop_back();
        worker->job = std::move(job);
        worker->wake.notify_one();
        return Result<>::success();
      }
    }
    auto worker = std::make_unique<Worker>();
    worker->job = std::move(job);
    if (Result<> started = startSystemThread(&Workers::main, worker.get()); !started.ok()) return started;
    static_cast<void>(worker.release());  // the thread owns it now
    return Result<>::success();
  }

  static void main(void* arg) {
    std::unique_ptr<Worker> worker(static_cast<Worker*>(arg));
    do {
      perform(*worker->job);
      worker->job.reset();
    } while (instance().awaitWork(*worker));
  }

  static void perform(Job& job) {
    (*job.body)();
    job.body.reset();
    std::lock_guard<std::mutex> lock(job.mu);
    job.done = true;
    job.doneChanged.notify_all();
  }

  // Waits for the next work; false when the thread should end instead.
  bool awaitWork(Worker& worker) {
    std::unique_lock<std::mutex> lock(mu_);
    if (waiting_.size() >= kMaxWaiting) return false;
    waiting_.push_back(&worker);
    if (worker.wake.wait_for(lock, kWaitLimit, [&] { return worker.job != nullptr; })) return true;
    std::erase(waiting_, &worker);
    return false;
  }

 private:
  std::mutex mu_;
  std::vector<Worker*> waiting_;
};

// Never destroyed: detached threads may still use it while the process ends.
Workers& instance() {
  static Workers* workers = new Workers;
  return *workers;
}

}  // namespace

Result<> Thread::start(ThreadBody body) {
  if (job_) return Result<>::failure("a body runs on this thread already");
  auto job = std::make_shared<Job>(std::move(body));
  Result<> started = instance().run(job);
  if (started.ok()) job_ = std::move(job);
  return started;
}

Thread::~Thread() { join(); }

void Thread::join() {
  if (!job_) return;
  std::unique_lock<std::mutex> lock(job_->mu);
  job_->doneChanged.wait(lock, [this] { return job_->done; });
  lock.unlock();
  job_.reset();
}

Result<> startDetachedThread(ThreadBody body) {
  return instance().run(std::make_shared<Job>(std::move(body)));
}

}  // namespace platform
