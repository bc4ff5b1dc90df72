#include "log.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>

#include "platform/console.hpp"
#include "platform/thread.hpp"

namespace {

// Lines waiting for the writer, in bytes. A console paused by a text
// selection can hold the writer for minutes; past this, lines are dropped
// and counted instead of growing without end. A line always fits into an
// empty queue.
constexpr size_t kMaxQueuedBytes = 64 * 1024;

std::string droppedNotice(size_t count) {
  return platform::localTimestamp() + " 출력이 막힌 동안 로그 " + std::to_string(count) + "줄을 버렸습니다\n";
}

// One thread writes standard error; the threads that log only queue their
// line. So a console that stops taking output (QuickEdit's selection pauses
// it) or a pipe nobody reads stalls only the writer, never a connection.
class LogQueue {
 public:
  void add(std::string line) {
    std::unique_lock<std::mutex> lock(mu_);
    if (writer_ == Writer::NotStarted) {
      writer_ =
          platform::startSystemThread(&LogQueue::writerMain, this) ? Writer::Running : Writer::Unavailable;
    }
    if (writer_ == Writer::Unavailable) {
      // No thread to be had: write in the caller's turn, as one line.
      platform::writeStderr(line);
      return;
    }
    if (!lines_.empty() && queuedBytes_ + line.size() > kMaxQueuedBytes) {
      ++dropped_;
      return;
    }
    if (dropped_ > 0) {
      push(droppedNotice(dropped_));
      dropped_ = 0;
    }
    push(std::move(line));
    wake_.notify_one();
  }

  void flush() {
    std::unique_lock<std::mutex> lock(mu_);
    if (writer_ != Writer::Running) return;
    drained_.wait(lock, [&] { return lines_.empty() && !writing_; });
  }

 private:
  enum class Writer { NotStarted, Running, Unavailable };

  void push(std::string line) {
    queuedBytes_ += line.size();
    lines_.push_back(std::move(line));
  }

  static void writerMain(void* self) { static_cast<LogQueue*>(self)->writeForever(); }

  void writeForever() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      wake_.wait(lock, [&] { return !lines_.empty(); });
      std::deque<std::string> batch;
      batch.swap(lines_);
      queuedBytes_ = 0;
      writing_ = true;
      lock.unlock();
      std::string text;
      for (const std::string& line : batch) text += line;
      platform::writeStderr(text);
      lock.lock();
      writing_ = false;
      if (lines_.empty()) drained_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable wake_;
  std::condition_variable drained_;
  std::deque<std::string> lines_;
  size_t queuedBytes_ = 0;
  size_t dropped_ = 0;
  bool writing_ = false;  // the writer holds lines it has not written yet
  Writer writer_ = Writer::NotStarted;
};

// Never destroyed: the writer thread may still use it while the process exits.
LogQueue& logQueue() {
  static LogQueue* queue = new LogQueue;
  return *queue;
}

}  // namespace

void logLine(std::string_view text) {
  std::string line = platform::localTimestamp();
  line += ' ';
  line += text;
  line += '\n';
  logQueue().add(std::move(line));
}

void flushLog() { logQueue().flush(); }
