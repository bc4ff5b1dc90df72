#include "run_watch.hpp"

#include <utility>

void RunWatch::attach(std::shared_ptr<platform::Child> child) { child_ = std::move(child); }

void RunWatch::limitReached(const std::shared_ptr<RunWatch>& watch, Deadlines& deadlines) {
  RunWatch& w = *watch;
  std::lock_guard<std::mutex> lock(w.mu_);
  if (w.settled_) return;
  // Under the lock, so that the status is never read between the kill and
  // its record.
  if (w.child_->terminate()) {
    w.terminated_ = true;
    return;
  }
  w.lapsed_ = true;
  // Readers that deliver lines look at their pipe before they read again.
  // A reader inside a read cannot be looked past (see PipeReader::probe):
  // if that same read still waits a moment later, its pipe is empty and
  // some process holds it open.
  std::array<uint64_t, 2> reads{};
  bool pending = false;
  for (Stream s : {kOut, kErr}) {
    reads[s] = w.readers_[s].reads;
    pending = pending || w.readers_[s].inRead;
  }
  if (!pending) return;
  deadlines.add(Deadlines::Clock::now() + kPendingReadGrace,
                [watch, reads] { watch->checkPendingReads(reads); });
}

void RunWatch::beforeRead(Stream s, platform::PipeReader& pipe) {
  std::lock_guard<std::mutex> lock(mu_);
  if (lapsed_ && !held_ && pipe.probe() == platform::PipeState::EmptyOpen) held_ = true;
  readers_[s].inRead = true;
}

void RunWatch::afterRead(Stream s) {
  std::lock_guard<std::mutex> lock(mu_);
  readers_[s].inRead = false;
  ++readers_[s].reads;
}

int64_t RunWatch::settle(const platform::ExitStatus& status) {
  std::lock_guard<std::mutex> lock(mu_);
  settled_ = true;
  // -1 is the status no program gives itself here (its own status is what
  // the system reports, 0 and up), so it is free to say "not a status of
  // the program's": when none could be had at all, and when the program
  // said 0 but left a process of its own holding the output past the
  // limit. That run did not end within its time, and a 0 would tell the
  // page it ended cleanly; a status that already says failure stands.
  if (!status.waited) return -1;
  if (terminated_) return 1;
  if (held_ && status.code == 0) return -1;
  return status.code;
}

void RunWatch::checkPendingReads(const std::array<uint64_t, 2>& reads) {
  std::lock_guard<std::mutex> lock(mu_);
  for (Stream s : {kOut, kErr}) {
    if (readers_[s].inRead && readers_[s].reads == reads[s]) held_ = true;
  }
}
