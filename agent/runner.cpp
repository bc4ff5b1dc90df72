#include "runner.hpp"

#include <condition_variable>
#include <mutex>

#include "line_splitter.hpp"
#include "notices.hpp"
#include "platform/error_text.hpp"
#include "platform/process.hpp"
#include "platform/thread.hpp"
#include "run_deadlines.hpp"
#include "run_watch.hpp"

namespace {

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

void forwardLines(platform::PipeReader& pipe, RunWatch::Stream s, RunWatch& watch, Outbound& out) {
  const OutputStream stream = s == RunWatch::kOut ? OutputStream::Stdout : OutputStream::Stderr;
  LineSplitter splitter;
  // On the heap: run threads have small stacks.
  const std::unique_ptr<char[]> buf(new char[kReadSize]);
  for (;;) {
    watch.beforeRead(s, pipe);
    const size_t n = pipe.read(buf.get(), kReadSize);
    watch.afterRead(s);
    if (n == 0) break;
    out.sendOutputLines(stream, [&](EmitLine emit) { splitter.feed(std::string_view(buf.get(), n), emit); });
  }
  out.sendOutputLines(stream, [&](EmitLine emit) { splitter.finish(emit); });
}

// A run that does not start tells the page why, as a failed start does.
void sendStartFailure(Outbound& out, const std::string& text) {
  out.sendMsg(OutMessage{.Type = "stderr", .Data = text + "\n"});
}

}  // namespace

void runProgram(const std::string& exePath, Outbound& out, std::chrono::steady_clock::duration timeLimit) {
  // Everything the run needs besides its own thread is had before the
  // program starts: a program that could not be limited or read is not
  // started at all.
  Deadlines* deadlines = runDeadlines();
  if (deadlines == nullptr) {
    sendStartFailure(out, platform::lastErrorText("start", exePath));
    return;
  }
  auto watch = std::make_shared<RunWatch>();
  PipeHandoff errPipe;
  platform::Thread errReader([&] {
    if (platform::PipeReader* pipe = errPipe.take()) forwardLines(*pipe, RunWatch::kErr, *watch, out);
  });
  if (!errReader.started()) {
    sendStartFailure(out, platform::lastErrorText("start", exePath));
    return;
  }

  const auto deadline = Deadlines::Clock::now() + timeLimit;
  Result<platform::Spawned> started =
      platform::spawn(platform::SpawnRequest{exePath, {}, {}, platform::OutputMode::Separate});
  if (!started.ok()) {
    errPipe.give(nullptr);
    errReader.join();
    sendStartFailure(out, started.error);
    sayStartHint(out, started.hint);
    return;
  }
  platform::Spawned& proc = started.value;
  watch->attach(proc.child);
  const Deadlines::Id limit =
      deadlines->add(deadline, [deadlines, watch] { RunWatch::limitReached(watch, *deadlines); });
  errPipe.give(proc.err.get());
  forwardLines(*proc.out, RunWatch::kOut, *watch, out);
  errReader.join();
  const int64_t code = watch->settle(proc.child->wait());
  deadlines->cancel(limit);
  out.sendMsg(OutMessage{.Type = "run_exit", .Code = code});
  out.runEnded();
}

void startRun(const std::string& exePath, std::shared_ptr<Outbound> out) {
  if (platform::startDetachedThread([exePath, out] { runProgram(exePath, *out); })) return;
  // No thread for the run: the program is not started, and the page hears
  // why, as from any other failed start.
  sendStartFailure(*out, platform::lastErrorText("start", exePath));
}
