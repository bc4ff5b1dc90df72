/*
 * Starts a child program, reads its output, applies its time limit and collects its end status,
 * and keeps the set of such units for a connection. Helper threads are started before the child,
 * wait for their pipes, and are joined on both the failed-start path and the normal one. The
 * calling thread reads standard output and waits for the child, while deadline entries and stops
 * reach the unit from outside. The deadline state, the standard error handover and the set each
 * have their own mutex.
 */
#include "subprocess.hpp"

#include <utility>

#include "interactive_limit.hpp"
#include "line_splitter.hpp"
#include "log.hpp"
#include "notices.hpp"

namespace {

// As much as a pipe holds by default: one read takes all a program has
// written meanwhile, and all its lines leave together.
constexpr size_t kReadSize = size_t{64} * 1024;

}  // namespace

// The constructor is private, which rules out make_shared. Shared ownership must exist before
// start(), because arm() takes a weak pointer to the unit.
std::shared_ptr<Subprocess> Subprocess::create(Options options) {
  return std::shared_ptr<Subprocess>(new Subprocess(std::move(options)));
}

Subprocess::Subprocess(Options options) : options_(std::move(options)), watch_(options_.endTreeAtLimit) {
  if (options_.request.withInput) {
    input_ = std::make_unique<InputFeed>();
    // Flushing exists only for an interactive program whose output goes out as lines, so a
    // non-null flush_ implies a non-null input_.
    if (options_.lines != nullptr) flush_ = std::make_unique<UnfinishedLineFlush>(*options_.lines);
  }
}

Subprocess::~Subprocess() = default;

// Whatever may fail for want of a thread is obtained before the spawn, so a failure here leaves no
// child to clean up.
std::optional<platform::StartFailure> Subprocess::start() {
  const std::string before = "start " + options_.request.program + ": ";
  if (options_.timeLimit) {
    Result<Deadlines*> service = runDeadlines();
    if (!service.ok()) return platform::StartFailure{.reason = Result<>::failure(before, service)};
    deadlines_ = service.value;
  }
  if (options_.request.output == platform::OutputMode::Separate) {
    // The thread starts before there is a pipe and blocks in awaitErrPipe. A null pipe makes it
    // end without reading.
    Result<> started = errReader_.start([this] {
      if (platform::PipeReader* pipe = awaitErrPipe()) read(*pipe, OutputStream::Stderr);
    });
    if (!started.ok()) return platform::StartFailure{.reason = Result<>::failure(before, started)};
  }
  if (input_ != nullptr) {
    Result<> started = inputWriter_.start([this] { input_->pump(); });
    if (started.ok() && flush_ != nullptr) started = flusher_.start([this] { flush_->run(); });
    if (!started.ok()) {
      releaseHelpers();
      return platform::StartFailure{.reason = Result<>::failure(before, started)};
    }
  }

  // Taken before the spawn, so the time spent starting the program counts against its limit.
  // onLimit measures from the same instant.
  const auto now = Deadlines::Clock::now();
  startedAt_ = now;
  platform::SpawnResult spawned = platform::spawn(options_.request);
  if (!spawned.ok()) {
    releaseHelpers();
    return std::move(spawned.failure);
  }
  if (!spawned.value.unbound.empty()) logLine(childrenUnboundNote(spawned.value.unbound));
  out_ = std::move(spawned.value.out);
  err_ = std::move(spawned.value.err);
  if (input_ != nullptr) input_->attach(std::move(spawned.value.in));
  watch_.attach(std::move(spawned.value.child));
  if (options_.timeLimit) arm(now + *options_.timeLimit, [](Subprocess& self) { self.onLimit(); });
  // err_ is set by now. The lock inside the handover makes that write visible to the waiting
  // reader.
  handOverErrPipe();
  return std::nullopt;
}

void Subprocess::readOutput() {
  read(*out_, OutputStream::Stdout);
  // Standard error's reader also uses flush_, so it must have ended before the flusher is stopped.
  errReader_.join();
  if (flush_ != nullptr) {
    flush_->stop();
    flusher_.join();
  }
}

// Before a start that did not happen: the threads had for it end.
void Subprocess::releaseHelpers() {
  // err_ is still null on this path, so the waiting reader wakes, finds no pipe and ends. Without
  // the handover the join below would block forever.
  handOverErrPipe();
  errReader_.join();
  if (input_ != nullptr) {
    input_->attach(nullptr);
    inputWriter_.join();
  }
  if (flush_ != nullptr) {
    flush_->stop();
    flusher_.join();
  }
}

Subprocess::End Subprocess::finish() {
  End end;
  end.status = watch_.waitAndSettle();
  if (input_ != nullptr) {
    // Whatever the program left unread goes; a process it started that
    // still holds the input reads its end.
    input_->abandon();
    inputWriter_.join();
  }
  // Setting finished_ and copying the id under one lock means arm() can add nothing afterwards.
  // The cancel happens outside the lock, since a due entry may be waiting for it in arm(). The id
  // may also belong to an entry that has already run.
  std::optional<Deadlines::Id> pending;
  {
    std::lock_guard<std::mutex> lock(deadlineMu_);
    finished_ = true;
    pending = deadline_;
  }
  if (pending) deadlines_->cancel(*pending);
  end.output = std::move(output_);
  return end;
}

void Subprocess::stop() {
  watch_.stop();
  if (input_ != nullptr) input_->abandon();
}

// Runs once per stream, at times on two threads at once, so the splitter, batch and buffer are
// local. output_ is shared without a lock, which is why keeping output whole goes with a single
// combined pipe.
void Subprocess::read(platform::PipeReader& pipe, OutputStream stream) {
  LineSplitter splitter;
  LineBatch batch;
  // On the heap: the threads that read have small stacks.
  const std::unique_ptr<char[]> buf(new char[kReadSize]);
  for (;;) {
    watch_.beforeRead(stream, pipe);
    const size_t n = pipe.read(buf.get(), kReadSize);
    watch_.afterRead(stream);
    if (n == 0) break;
    if (options_.lines == nullptr) {
      output_.append(buf.get(), n);
      continue;
    }
    std::unique_lock<std::mutex> turn;
    // The turn is held from the feed to the note, so splitting, sending and recording the
    // unfinished rest are one step to anyone else taking the turn.
    if (flush_ != nullptr) turn = flush_->turn();
    splitter.feed(std::string_view(buf.get(), n), batch);
    options_.lines->sendOutputLines(OutputLines{stream, batch.lines()});
    if (flush_ != nullptr) flush_->note(stream, splitter);
  }
  if (options_.lines == nullptr) return;
  std::unique_lock<std::mutex> turn;
  if (flush_ != nullptr) turn = flush_->turn();
  splitter.finish(batch);
  options_.lines->sendOutputLines(OutputLines{stream, batch.lines()});
  if (flush_ != nullptr) flush_->forget(stream);
}

void Subprocess::handOverErrPipe() {
  {
    std::lock_guard<std::mutex> lock(errMu_);
    errHandedOver_ = true;
  }
  errGiven_.notify_one();
}

platform::PipeReader* Subprocess::awaitErrPipe() {
  std::unique_lock<std::mutex> lock(errMu_);
  // The flag covers a handover that came before this wait began, when the notification would have
  // found nobody waiting.
  errGiven_.wait(lock, [this] { return errHandedOver_; });
  return err_.get();  // null when the program did not start
}

void Subprocess::onLimit() {
  if (input_ != nullptr && options_.timeLimit) {
    // The page's input since the limit was set moves it on.
    const auto due = interactiveDeadline(startedAt_, input_->lastInput(), *options_.timeLimit);
    if (due > Deadlines::Clock::now()) {
      arm(due, [](Subprocess& self) { self.onLimit(); });
      return;
    }
  }
  // Reads that were waiting when the limit came are looked at once more a
  // moment later; that look is this unit's one deadline entry then.
  if (std::optional<RunWatch::ReadCounts> reads = watch_.limitReached()) {
    arm(Deadlines::Clock::now() + RunWatch::kPendingReadGrace,
        [counts = *reads](Subprocess& self) { self.watch_.checkPendingReads(counts); });
  }
}

void Subprocess::arm(Deadlines::Clock::time_point when, std::function<void(Subprocess&)> due) {
  // Checking finished_ and storing the id under one lock leaves finish() two cases: it sees the
  // new id and cancels it, or it came first and nothing is added. The previous id can be
  // overwritten because its entry has already come due.
  std::lock_guard<std::mutex> lock(deadlineMu_);
  if (finished_) return;
  // Weak: an entry that comes due after the unit has gone does nothing.
  deadline_ = deadlines_->add(when, [unit = weak_from_this(), due = std::move(due)] {
    if (std::shared_ptr<Subprocess> self = unit.lock()) due(*self);
  });
}

SubprocessSet::Id SubprocessSet::add(std::shared_ptr<Subprocess> unit) {
  std::lock_guard<std::mutex> lock(mu_);
  // Ids rise and units are appended, so the vector stays in the order of adding, which
  // latestInteractive() relies on.
  const Id id = nextId_++;
  running_.emplace_back(id, std::move(unit));
  return id;
}

void SubprocessSet::remove(Id id) {
  std::lock_guard<std::mutex> lock(mu_);
  std::erase_if(running_, [id](const auto& held) { return held.first == id; });
}

void SubprocessSet::stopAll() {
  std::vector<std::pair<Id, std::shared_ptr<Subprocess>>> running;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The copy lets stop() run without the lock, so add() and remove() are not held up, and it
    // keeps each unit alive even if it is removed meanwhile.
    running = running_;
  }
  for (const auto& held : running) held.second->stop();
}

bool SubprocessSet::empty() {
  std::lock_guard<std::mutex> lock(mu_);
  return running_.empty();
}

std::shared_ptr<Subprocess> SubprocessSet::latestInteractive() {
  std::lock_guard<std::mutex> lock(mu_);
  // Walks from the newest back: if units 0 and 2 are interactive and 3 is not, unit 2 is returned.
  for (auto it = running_.rbegin(); it != running_.rend(); ++it) {
    if (it->second->input() != nullptr) return it->second;
  }
  return nullptr;
}

void SubprocessSet::endAllInput() {
  std::vector<std::pair<Id, std::shared_ptr<Subprocess>>> running;
  {
    std::lock_guard<std::mutex> lock(mu_);
    running = running_;
  }
  for (const auto& held : running) {
    // Units without input are skipped. The pointer stays valid because the copied list holds the
    // unit that owns it.
    if (InputFeed* input = held.second->input()) input->end();
  }
}
