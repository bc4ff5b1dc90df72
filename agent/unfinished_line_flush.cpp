/*
 * Sends a line left unfinished for kWait. Readers holding the turn record when each stream's line
 * began to wait; run() sleeps until the earliest deadline, then takes overdue text from the
 * splitter and sends it.
 */
#include "unfinished_line_flush.hpp"

#include <string>

void UnfinishedLineFlush::note(OutputStream stream, LineSplitter& splitter) {
  Waiting& waiting = streams_[streamIndex(stream)];
  waiting.splitter = &splitter;
  if (!splitter.hasUnfinished()) {
    // No notify needed: run() wakes at the old deadline, finds nothing due and looks again.
    waiting.since.reset();
    return;
  }
  if (waiting.since) return;  // counted from when the line began to wait
  waiting.since = Clock::now();
  changed_.notify_one();
}

void UnfinishedLineFlush::forget(OutputStream stream) { streams_[streamIndex(stream)] = Waiting{}; }

void UnfinishedLineFlush::run() {
  std::unique_lock<std::mutex> lock(mu_);
  while (!stopping_) {
    std::optional<Clock::time_point> next;
    for (const Waiting& waiting : streams_) {
      if (waiting.since && (!next || *waiting.since < *next)) next = waiting.since;
    }
    if (!next) {
      changed_.wait(lock);
      continue;
    }
    // A notify, or a spurious wake, rechecks stopping_ and the earliest deadline.
    if (changed_.wait_until(lock, *next + kWait) == std::cv_status::no_timeout) continue;
    const Clock::time_point now = Clock::now();
    for (size_t i = 0; i < streams_.size(); ++i) {
      Waiting& waiting = streams_[i];
      // The wait released mu_, so this line may have ended or a newer one begun.
      if (!waiting.since || *waiting.since + kWait > now) continue;
      waiting.since.reset();
      // Sent under the turn, so the stream's next lines come after it.
      std::string text = waiting.splitter->takeUnfinished();
      if (!text.empty())
        out_.sendMsg(OutMessage{.Type = i == streamIndex(OutputStream::Stdout) ? "stdout" : "stderr",
                                .Data = std::move(text)});
    }
  }
}

void UnfinishedLineFlush::stop() {
  std::lock_guard<std::mutex> lock(mu_);
  stopping_ = true;
  changed_.notify_one();
}
