/*
 * Moves lines to the output in batches: add() appends under mu_, and the writer thread swaps the
 * whole queue out, then writes it with the lock released. wake_ tells the writer of new lines or
 * of stopping. drained_ tells flush() and the destructor that the writer has caught up or ended.
 */
#include "log_queue.hpp"

#include <utility>

#include "platform/console.hpp"

namespace {

std::string droppedNotice(size_t count) {
  return platform::localTimestamp() + " 로그 출력이 밀려 " + std::to_string(count) + "줄을 버렸습니다\n";
}

}  // namespace

LogQueue::LogQueue(Write write, StartThread startThread, size_t maxQueuedBytes)
    : write_(std::move(write)), maxQueuedBytes_(maxQueuedBytes) {
  std::lock_guard<std::mutex> lock(mu_);
  writer_ = startThread(&LogQueue::writerMain, this).ok() ? Writer::Running : Writer::Unavailable;
}

LogQueue::~LogQueue() {
  std::unique_lock<std::mutex> lock(mu_);
  if (writer_ != Writer::Running) return;
  stopping_ = true;
  wake_.notify_one();
  drained_.wait(lock, [&] { return writer_ == Writer::Ended; });
}

void LogQueue::add(std::string line) {
  std::lock_guard<std::mutex> lock(mu_);
  if (writer_ == Writer::Unavailable) {
    // Written under the lock, so that lines still never interleave.
    write_(line);
    return;
  }
  // Only waiting lines count here: a batch being written has left queuedBytes_, so a stalled write
  // can have a full queue behind it.
  if (!lines_.empty() && queuedBytes_ + line.size() > maxQueuedBytes_) {
    dropped_.leaveOut();
    return;
  }
  // The notice skips the size check, so it may take the queue past its limit.
  if (const size_t dropped = dropped_.take(); dropped > 0) push(droppedNotice(dropped));
  push(std::move(line));
  wake_.notify_one();
}

void LogQueue::flush() {
  std::unique_lock<std::mutex> lock(mu_);
  // writing_ is needed because lines_ is already empty while its batch is still unwritten.
  drained_.wait(lock, [&] { return writer_ != Writer::Running || (lines_.empty() && !writing_); });
}

void LogQueue::push(std::string line) {
  queuedBytes_ += line.size();
  lines_.push_back(std::move(line));
}

void LogQueue::writerMain(void* self) { static_cast<LogQueue*>(self)->writeUntilStopped(); }

void LogQueue::writeUntilStopped() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    wake_.wait(lock, [&] { return !lines_.empty() || stopping_; });
    // Stopping ends the loop only once the queue is empty.
    if (lines_.empty()) break;
    std::deque<std::string> batch;
    batch.swap(lines_);
    queuedBytes_ = 0;
    writing_ = true;
    lock.unlock();
    std::string text;
    for (const std::string& line : batch) text += line;
    write_(text);
    lock.lock();
    writing_ = false;
    if (lines_.empty()) drained_.notify_all();
  }
  // The owner may be destroyed as soon as the lock is let go.
  writer_ = Writer::Ended;
  drained_.notify_all();
}
