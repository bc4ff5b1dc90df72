#include "websocket_connection.hpp"

#include <array>
#include <utility>

#include "platform/thread.hpp"

namespace ws {
namespace {

constexpr size_t kReadChunk = 16 * 1024;

// Run senders wait while this much is queued: enough for the lines of
// several big reads of a program's output, so a writer always has a full
// batch, and little enough that a page that stops reading costs no more.
constexpr size_t kQueueBound = 512 * 1024;

}  // namespace

Connection::Connection(std::unique_ptr<platform::Socket> socket, std::chrono::milliseconds stallLimit)
    : socket_(std::move(socket)), stallLimit_(stallLimit) {}

Connection::~Connection() {
  std::unique_lock<std::mutex> lock(queueMu_);
  if (!helperRunning_) return;
  // Nobody holds the connection any more, so nobody will read what the
  // writer thread still has: it stops at once.
  closed_ = true;
  socket_->shutdown();
  queueChanged_.wait(lock, [this] { return !helperRunning_; });
}

bool Connection::readMessage(std::string& message) {
  // Left uninitialised: only the bytes a read brings in are ever used.
  std::array<char, kReadChunk> chunk;
  for (;;) {
    ReadEvent event = reader_.next();
    switch (event.kind) {
      case ReadEvent::NeedMore: {
        const size_t count = socket_->read(chunk.data(), chunk.size());
        if (count == 0) return false;
        reader_.feed(std::string_view(chunk.data(), count));
        break;
      }
      case ReadEvent::Ping:
        // A failed pong shows up as a failed read soon enough.
        replyControl(pongFrame(event.payload), true);
        break;
      case ReadEvent::Close:
        writeLastFrame(closeFrame(event.hasCode, event.code, {}));
        return false;
      case ReadEvent::ProtocolError:
        writeLastFrame(closeFrame(true, 1002, event.payload));
        return false;
      case ReadEvent::Message:
        message = std::move(event.payload);
        return true;
    }
  }
}

void Connection::replyControl(std::string frame, bool overtakes) {
  auto append = [&](std::string& queue) { queue.append(frame); };
  reply(append, overtakes);
}

// Nothing may follow a close frame on the wire, so the connection takes no
// more frames from the moment it is queued: a run thread waiting for its
// turn would otherwise slip a line in before the loop closes. The close
// frame goes behind the messages already queued, whose senders have been
// told they were sent, and this waits until they are all out (or the page
// has taken nothing for the stall limit): the loop has nothing left to read.
void Connection::writeLastFrame(std::string_view frame) {
  std::unique_lock<std::mutex> lock(queueMu_);
  if (stopped_ || closed_) return;
  queue_.append(frame);
  stopped_ = true;
  queueChanged_.notify_all();  // Run senders waiting for room give up
  if (writerActive_) {
    queueChanged_.wait(lock, [this] { return !writerActive_; });
  } else {
    writerActive_ = true;
    writeQueue(lock);
  }
  closed_ = true;
}

bool Connection::waitForRoom(std::unique_lock<std::mutex>& lock) {
  // A full queue always has an active writer, whose write ends (or fails
  // once close() has shut the socket down, or the page has stalled) and
  // wakes this.
  queueChanged_.wait(lock, [this] { return queue_.size() < kQueueBound || stopped_ || closed_; });
  return !stopped_ && !closed_;
}

bool Connection::takeNextBatch() {
  if (inFlightDone_ < inFlight_.size()) return true;
  inFlight_.clear();
  inFlightDone_ = 0;
  if (!urgent_.empty()) {
    inFlight_.swap(urgent_);
    queueChanged_.notify_all();  // room for the loop's replies
  } else if (!queue_.empty()) {
    inFlight_.swap(queue_);
    queuedReplyBytes_ = 0;
    queueChanged_.notify_all();  // room for the Run senders
  } else {
    return false;
  }
  return true;
}

void Connection::writeQueue(std::unique_lock<std::mutex>& lock) {
  while (takeNextBatch()) {
    lock.unlock();
    const platform::Written written =
        closed_ ? platform::Written::Failed
                : socket_->write(std::string_view(inFlight_).substr(inFlightDone_), stallLimit_);
    lock.lock();
    inFlightDone_ = inFlight_.size();
    if (written == platform::Written::Stalled) {
      endConnection(lock);
    } else if (written == platform::Written::Failed) {
      stopped_ = true;
      queue_.clear();
      urgent_.clear();
    }
  }
  writerActive_ = false;
  queueChanged_.notify_all();
}

void Connection::writeRepliesNow(std::unique_lock<std::mutex>& lock) {
  writerActive_ = true;
  while (takeNextBatch()) {
    lock.unlock();
    const std::optional<size_t> n =
        closed_ ? std::nullopt : socket_->writeNow(std::string_view(inFlight_).substr(inFlightDone_));
    lock.lock();
    if (!n) {
      inFlightDone_ = inFlight_.size();
      stopped_ = true;
      queue_.clear();
      urgent_.clear();
      continue;
    }
    inFlightDone_ += *n;
    if (inFlightDone_ < inFlight_.size()) {
      // The page has not read enough to take it all now: a writer thread
      // waits for it, so that the loop can go back to reading. It stays the
      // writer until the queue is empty.
      helperRunning_ = true;
      const Result<> started = platform::startDetachedThread([this] {
        std::unique_lock<std::mutex> helperLock(queueMu_);
        writeQueue(helperLock);
        helperRunning_ = false;
        queueChanged_.notify_all();
      });
      if (!started.ok()) {
        helperRunning_ = false;
        inFlightDone_ = inFlight_.size();
        endConnection(lock);
        break;
      }
      return;
    }
  }
  writerActive_ = false;
  queueChanged_.notify_all();
}

void Connection::endConnection(std::unique_lock<std::mutex>& /*lock*/) {
  stopped_ = true;
  queue_.clear();
  urgent_.clear();
  queueChanged_.notify_all();
  // Only wakes the loop's read (and any blocked write): the loop, which
  // owns the socket, ends the connection as when the page closes it.
  socket_->shutdown();
}

void Connection::releaseQueueMemory() {
  std::lock_guard<std::mutex> lock(queueMu_);
  // No writer: nobody touches inFlight_ either.
  if (writerActive_ || !queue_.empty()) return;
  std::string().swap(queue_);
  std::string().swap(inFlight_);
  inFlightDone_ = 0;
}

void Connection::close() {
  closed_ = true;
  socket_->shutdown();
}

}  // namespace ws
