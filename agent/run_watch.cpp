#include "run_watch.hpp"

#include <utility>

void RunWatch::attach(std::shared_ptr<platform::Child> child) {
  std::lock_guard<std::mutex> lock(mu_);
  child_ = std::move(child);
  if (stopAsked_) endTree(EndedBy::Stop);
}

bool RunWatch::terminate(EndedBy by) {
  // Under the lock, so that the status is never read between the kill and
  // its record.
  if (!child_->terminate()) return false;
  terminated_ = by;
  return true;
}

bool RunWatch::endTree(EndedBy by) {
  // The program, or a process it started that still held the run open: in
  // both cases the agent ended the run.
  if (!child_->terminateTree()) return false;
  terminated_ = by;
  return true;
}

std::optional<RunWatch::ReadCounts> RunWatch::limitReached() {
  std::lock_guard<std::mutex> lock(mu_);
  if (settled_ || terminated_ || child_ == nullptr) return std::nullopt;
  if (endTreeAtLimit_ != nullptr && endTreeAtLimit_->load()) {
    if (endTree(EndedBy::TimeLimit)) return std::nullopt;
  } else if (terminate(EndedBy::TimeLimit)) {
    return std::nullopt;
  }
  lapsed_ = true;
  // Readers that deliver lines look at their pipe before they read again.
  // A reader inside a read cannot be looked past (see PipeReader::probe):
  // if that same read still waits a moment later, its pipe is empty and
  // some process holds it open.
  ReadCounts reads{};
  bool pending = false;
  for (size_t i = 0; i < readers_.size(); ++i) {
    reads[i] = readers_[i].reads;
    pending = pending || readers_[i].inRead;
  }
  if (!pending) return std::nullopt;
  return reads;
}

void RunWatch::stop() {
  std::lock_guard<std::mutex> lock(mu_);
  if (settled_ || terminated_) return;
  if (child_ == nullptr) {
    stopAsked_ = true;
    return;
  }
  endTree(EndedBy::Stop);
}

void RunWatch::beforeRead(OutputStream stream, platform::PipeReader& pipe) {
  std::lock_guard<std::mutex> lock(mu_);
  if (lapsed_ && !held_ && pipe.probe() == platform::PipeState::EmptyOpen) held_ = true;
  readers_[streamIndex(stream)].inRead = true;
}

void RunWatch::afterRead(OutputStream stream) {
  std::lock_guard<std::mutex> lock(mu_);
  Reader& reader = readers_[streamIndex(stream)];
  reader.inRead = false;
  ++reader.reads;
}

RunEnd RunWatch::waitAndSettle() {
  std::shared_ptr<platform::Child> child;
  {
    std::lock_guard<std::mutex> lock(mu_);
    child = child_;
  }
  // Not under the lock: the limit and a stop must reach the program while
  // it is waited for.
  return settle(child->wait());
}

RunEnd RunWatch::settle(const platform::ExitStatus& status) {
  std::lock_guard<std::mutex> lock(mu_);
  settled_ = true;
  // -1 is the status no program gives itself here (its own status is what
  // the system reports, 0 and up), so it is free to say "not a status of
  // the program's": when none could be had at all, and when the program
  // said 0 but left a process of its own holding the output past the
  // limit. That run did not end within its time, and a 0 would tell the
  // page it ended cleanly; a status that already says failure stands.
  if (!status.waited) return RunEnd{-1, EndedBy::Itself};
  if (terminated_) return RunEnd{1, *terminated_};
  if (held_ && status.code == 0) return RunEnd{-1, EndedBy::Itself};
  return RunEnd{status.code, EndedBy::Itself};
}

void RunWatch::checkPendingReads(const ReadCounts& reads) {
  std::lock_guard<std::mutex> lock(mu_);
  if (settled_) return;
  for (size_t i = 0; i < readers_.size(); ++i) {
    if (readers_[i].inRead && readers_[i].reads == reads[i]) held_ = true;
  }
}
