#include "runner.hpp"

#include <array>
#include <condition_variable>
#include <mutex>

#include "line_splitter.hpp"
#include "platform/error_text.hpp"
#include "platform/process.hpp"
#include "platform/thread.hpp"
#include "run_deadlines.hpp"
#include "session.hpp"

namespace {

// A read still waiting this long after the limit found the program ended is
// a read on an empty pipe that some other process holds open. The pause
// keeps a read that was just completing when the limit came from counting.
constexpr std::chrono::milliseconds kPendingReadGrace{500};

enum Stream : size_t { kOut = 0, kErr = 1 };

// What the time limit did to one run, and what its pipes showed once the
// limit had passed. Shared by the run's thread, its output readers and the
// deadline thread.
//
// The program's own status counts, except in two cases. The limit ended the
// running program: the status is 1. The limit found the program already
// ended while its output went on: if from then on a pipe was seen empty but
// still open, a process the program started holds it, and a status of 0
// reads as -1 (the program could not be ended in time). A reader that is
// only waiting for the page to take its lines holds nothing.
class RunWatch {
 public:
  void attach(std::shared_ptr<platform::Child> child) { child_ = std::move(child); }

  // On the deadline thread.
  void limitReached(Deadlines& deadlines, const std::shared_ptr<RunWatch>& self) {
    std::lock_guard<std::mutex> lock(mu_);
    if (settled_) return;
    // Under the lock, so that the status is never read between the kill
    // and its record.
    if (child_->terminate()) {
      terminated_ = true;
      return;
    }
    lapsed_ = true;
    // Readers that deliver lines look at their pipe before they read again.
    // A reader inside a read cannot be looked past (see PipeReader::probe):
    // if that same read still waits a moment later, its pipe is empty and open.
    std::array<uint64_t, 2> reads{};
    bool pending = false;
    for (Stream s : {kOut, kErr}) {
      reads[s] = readers_[s].reads;
      pending = pending || readers_[s].inRead;
    }
    if (!pending) return;
    deadlines.add(Deadlines::Clock::now() + kPendingReadGrace, [self, reads] { self->checkPendingReads(reads); });
  }

  // Before each read of a stream.
  void beforeRead(Stream s, platform::PipeReader& pipe) {
    std::lock_guard<std::mutex> lock(mu_);
    if (lapsed_ && !held_ && pipe.probe() == platform::PipeState::EmptyOpen) held_ = true;
    readers_[s].inRead = true;
  }

  void afterRead(Stream s) {
    std::lock_guard<std::mutex> lock(mu_);
    readers_[s].inRead = false;
    ++readers_[s].reads;
  }

  // The status the page gets. Nothing the limit finds afterwards counts.
  int64_t settle(const platform::ExitStatus& status) {
    std::lock_guard<std::mutex> lock(mu_);
    settled_ = true;
    if (!status.waited) return -1;
    if (terminated_) return 1;
    if (held_ && status.code == 0) return -1;
    return status.code;
  }

 private:
  void checkPendingReads(const std::array<uint64_t, 2>& reads) {
    std::lock_guard<std::mutex> lock(mu_);
    for (Stream s : {kOut, kErr}) {
      if (readers_[s].inRead && readers_[s].reads == reads[s]) held_ = true;
    }
  }

  struct Reader {
    bool inRead = false;
    uint64_t reads = 0;  // reads completed
  };

  std::mutex mu_;
  std::shared_ptr<platform::Child> child_;
  bool settled_ = false;
  bool terminated_ = false;
  bool lapsed_ = false;
  bool held_ = false;
  std::array<Reader, 2> readers_{};
};

// Hands the standard error pipe to a reader thread that was started before
// the program, or tells it that the program never started.
class PipeHandoff {
 public:
  void give(platform::PipeReader* pipe) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      pipe_ = pipe;
      given_ = true;
    }
    cv_.notify_one();
  }
  // Null when there is nothing to read.
  platform::PipeReader* take() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [this] { return given_; });
    return pipe_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool given_ = false;
  platform::PipeReader* pipe_ = nullptr;
};

// As much as a pipe holds by default: one read takes all a program has
// written meanwhile, and all its lines leave together.
constexpr size_t kReadSize = 64 * 1024;

void forwardLines(platform::PipeReader& pipe, Stream s, RunWatch& watch, Session& session) {
  const OutputStream stream(s == kOut ? "stdout" : "stderr");
  LineSplitter splitter;
  // On the heap: run threads have small stacks.
  const std::unique_ptr<char[]> buf(new char[kReadSize]);
  for (;;) {
    watch.beforeRead(s, pipe);
    const size_t n = pipe.read(buf.get(), kReadSize);
    watch.afterRead(s);
    if (n == 0) break;
    sendOutputLines(session.conn, session.mu, stream,
                    [&](auto&& emit) { splitter.feed(std::string_view(buf.get(), n), emit); });
  }
  sendOutputLines(session.conn, session.mu, stream, [&](auto&& emit) { splitter.finish(emit); });
}

// A run that does not start tells the page why, as a failed start does.
void sendStartFailure(Session& session, const std::string& text) {
  sendMsg(session.conn, session.mu, OutMessage{"stderr", text + "\n", {}, {}, 0});
}

}  // namespace

void runProgram(const std::string& exePath, const std::shared_ptr<Session>& session) {
  // Everything the run needs besides its own thread is had before the
  // program starts: a program that could not be limited or read is not
  // started at all.
  Deadlines* deadlines = runDeadlines();
  if (deadlines == nullptr) {
    sendStartFailure(*session, platform::lastErrorText("start", exePath));
    return;
  }
  auto watch = std::make_shared<RunWatch>();
  PipeHandoff errPipe;
  platform::Thread errReader([&] {
    if (platform::PipeReader* pipe = errPipe.take()) forwardLines(*pipe, kErr, *watch, *session);
  });
  if (!errReader.started()) {
    sendStartFailure(*session, platform::lastErrorText("start", exePath));
    return;
  }

  const auto deadline = Deadlines::Clock::now() + maxRunTime;
  Result<platform::Spawned> started = platform::spawn(platform::SpawnRequest{exePath, {}, {}, platform::OutputMode::Separate});
  if (!started.ok()) {
    errPipe.give(nullptr);
    errReader.join();
    sendStartFailure(*session, started.error);
    return;
  }
  platform::Spawned& proc = started.value;
  watch->attach(proc.child);
  const Deadlines::Id limit = deadlines->add(deadline, [deadlines, watch] { watch->limitReached(*deadlines, watch); });
  errPipe.give(proc.err.get());
  forwardLines(*proc.out, kOut, *watch, *session);
  errReader.join();
  const int64_t code = watch->settle(proc.child->wait());
  deadlines->cancel(limit);
  sendMsg(session->conn, session->mu, OutMessage{"run_exit", {}, {}, {}, code});
  session->conn.releaseQueueMemory();
}

void startRun(const std::string& exePath, const std::shared_ptr<Session>& session) {
  if (platform::startDetachedThread([exePath, session] { runProgram(exePath, session); })) return;
  // No thread for the run: the program is not started, and the page hears
  // why, as from any other failed start.
  sendStartFailure(*session, platform::lastErrorText("start", exePath));
}
