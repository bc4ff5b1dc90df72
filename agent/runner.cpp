#include "runner.hpp"

#include <condition_variable>
#include <mutex>

#include "line_splitter.hpp"
#include "platform/process.hpp"
#include "platform/thread.hpp"
#include "session.hpp"

namespace {

// Terminates the child when the time limit passes first.
class RunTimer {
 public:
  RunTimer(std::shared_ptr<platform::Child> child, std::chrono::steady_clock::time_point deadline)
      : thread_([this, child = std::move(child), deadline] {
          std::unique_lock<std::mutex> lock(mu_);
          if (cv_.wait_until(lock, deadline, [this] { return cancelled_; })) return;
          terminated_ = child->terminate();
          // The program had ended, but a process it started still holds its
          // output open.
          failedWithOutputOpen_ = !terminated_ && !outputDrained_;
        }) {}

  ~RunTimer() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      cancelled_ = true;
    }
    cv_.notify_one();
    thread_.join();
  }

  RunTimer(const RunTimer&) = delete;
  RunTimer& operator=(const RunTimer&) = delete;

  // Both output streams have ended; the process may still be running.
  void outputDrained() {
    std::lock_guard<std::mutex> lock(mu_);
    outputDrained_ = true;
  }
  // Whether the limit ended a running process.
  bool terminated() {
    std::lock_guard<std::mutex> lock(mu_);
    return terminated_;
  }
  // Whether the limit passed while the output was still open but the
  // process had already ended, so there was nothing to terminate.
  bool failedWithOutputOpen() {
    std::lock_guard<std::mutex> lock(mu_);
    return failedWithOutputOpen_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool cancelled_ = false;
  bool outputDrained_ = false;
  bool terminated_ = false;
  bool failedWithOutputOpen_ = false;
  platform::Thread thread_;  // last: starts once the members above exist
};

// As much as a pipe holds by default: one read takes all a program has
// written meanwhile, and all its lines leave together.
constexpr size_t kReadSize = 64 * 1024;

void forwardLines(platform::PipeReader& pipe, const char* type, Session& session) {
  const OutputStream stream(type);
  LineSplitter splitter;
  // On the heap: run threads have small stacks.
  const std::unique_ptr<char[]> buf(new char[kReadSize]);
  while (size_t n = pipe.read(buf.get(), kReadSize)) {
    sendOutputLines(session.conn, session.mu, stream,
                    [&](auto&& emit) { splitter.feed(std::string_view(buf.get(), n), emit); });
  }
  sendOutputLines(session.conn, session.mu, stream, [&](auto&& emit) { splitter.finish(emit); });
}

int64_t exitCode(const platform::ExitStatus& status, RunTimer& timer) {
  if (!status.waited) return -1;
  if (timer.terminated()) return 1;
  if (timer.failedWithOutputOpen() && status.code == 0) return -1;
  return status.code;
}

}  // namespace

void runProgram(const std::string& exePath, const std::shared_ptr<Session>& session) {
  const auto deadline = std::chrono::steady_clock::now() + maxRunTime;
  Result<platform::Spawned> started = platform::spawn(platform::SpawnRequest{exePath, {}, {}, platform::OutputMode::Separate});
  if (!started.ok()) {
    sendMsg(session->conn, session->mu, OutMessage{"stderr", started.error + "\n", {}, {}, 0});
    return;
  }
  platform::Spawned& proc = started.value;
  RunTimer timer(proc.child, deadline);
  platform::Thread errReader([&] { forwardLines(*proc.err, "stderr", *session); });
  forwardLines(*proc.out, "stdout", *session);
  if (errReader.started()) {
    errReader.join();
  } else {
    forwardLines(*proc.err, "stderr", *session);  // no thread to be had: read it after the other
  }
  timer.outputDrained();
  platform::ExitStatus status = proc.child->wait();
  sendMsg(session->conn, session->mu, OutMessage{"run_exit", {}, {}, {}, exitCode(status, timer)});
  session->conn.releaseQueueMemory();
}

void startRun(const std::string& exePath, const std::shared_ptr<Session>& session) {
  // Without a thread to be had, the request goes unanswered as it would
  // have gone unheard; the connection goes on.
  platform::startDetachedThread([exePath, session] { runProgram(exePath, session); });
}
