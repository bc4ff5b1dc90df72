#include "input_feed.hpp"

#include <utility>

namespace {

constexpr size_t kKeptBuffer = size_t{64} * 1024;

}  // namespace

InputFeed::Offer InputFeed::offer(std::string_view text, Clock::time_point now) {
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_ || ended_) return Offer::Closed;
  if (text.size() > kMaxHeld - held_) {
    closeLocked();
    return Offer::Overflowed;
  }
  if (text.empty()) return Offer::Taken;
  waiting_.append(text);
  held_ += text.size();
  lastInput_ = now;
  changed_.notify_one();
  return Offer::Taken;
}

void InputFeed::end() {
  std::lock_guard<std::mutex> lock(mu_);
  ended_ = true;
  changed_.notify_one();
}

void InputFeed::abandon() {
  std::lock_guard<std::mutex> lock(mu_);
  closeLocked();
}

void InputFeed::closeLocked() {
  closed_ = true;
  held_ -= waiting_.size();
  std::string().swap(waiting_);
  if (pipe_ != nullptr) pipe_->cancel();
  changed_.notify_one();
}

std::optional<InputFeed::Clock::time_point> InputFeed::lastInput() const {
  std::lock_guard<std::mutex> lock(mu_);
  return lastInput_;
}

void InputFeed::attach(std::unique_ptr<platform::PipeWriter> pipe) {
  std::lock_guard<std::mutex> lock(mu_);
  pipe_ = std::move(pipe);
  if (pipe_ != nullptr && closed_) pipe_->cancel();
  attached_ = true;
  changed_.notify_one();
}

void InputFeed::pump() {
  std::string writing;
  std::unique_lock<std::mutex> lock(mu_);
  changed_.wait(lock, [this] { return attached_; });
  platform::PipeWriter* const pipe = pipe_.get();
  while (pipe != nullptr) {
    changed_.wait(lock, [this] { return closed_ || ended_ || !waiting_.empty(); });
    if (closed_ || waiting_.empty()) break;
    writing.swap(waiting_);
    lock.unlock();
    // The write may wait as long as the program does not read; the page's
    // further text meanwhile waits in waiting_, up to the bound.
    const bool written = pipe->write(writing.data(), writing.size());
    lock.lock();
    held_ -= writing.size();
    writing.clear();
    // A big burst's buffer is not kept for the rest of the run.
    if (writing.capacity() > kKeptBuffer) std::string().swap(writing);
    if (!written) {
      closed_ = true;
      held_ -= waiting_.size();
      std::string().swap(waiting_);
    }
  }
  // Destroyed outside the lock: closing is the program's end of input.
  std::unique_ptr<platform::PipeWriter> done = std::move(pipe_);
  closed_ = true;
  lock.unlock();
}
