#pragma once
// Lines for an output that may stop taking them for a while (a console
// paused by a text selection, a pipe nobody reads): the threads that log
// only queue their line, and one thread of the queue's own writes. So a
// stalled output holds back that thread alone, never one that logs.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "log_rate_limit.hpp"
#include "result.hpp"

class LogQueue {
 public:
  using Write = std::function<void(std::string_view)>;
  // Starts entry(arg) on a thread that is never joined; fails when no
  // thread could be had (platform::startSystemThread).
  using StartThread = Result<> (*)(void (*entry)(void*), void* arg);

  // Starts the writer. Lines waiting beyond maxQueuedBytes are dropped and
  // counted; a line always fits into an empty queue.
  LogQueue(Write write, StartThread startThread, size_t maxQueuedBytes);
  // Waits for the writer to write what is queued and end.
  ~LogQueue();
  LogQueue(const LogQueue&) = delete;
  LogQueue& operator=(const LogQueue&) = delete;

  // Queues one whole line (with its line feed) and returns without waiting
  // for the output; when no writer could be started, the line is written
  // here and now. After lines were dropped, the next line that fits is
  // preceded by one that says how many.
  void add(std::string line);
  // Waits until every line added so far has been written.
  void flush();

 private:
  enum class Writer { Running, Unavailable, Ended };

  void push(std::string line);
  static void writerMain(void* self);
  void writeUntilStopped();

  const Write write_;
  const size_t maxQueuedBytes_;
  std::mutex mu_;
  std::condition_variable wake_;     // lines to write, or stopping
  std::condition_variable drained_;  // all written, or the writer ended
  std::deque<std::string> lines_;
  size_t queuedBytes_ = 0;
  LeftOutLines dropped_;  // lines that found the queue full
  bool writing_ = false;  // the writer holds lines it has not written yet
  bool stopping_ = false;
  Writer writer_ = Writer::Unavailable;
};
