#include "websocket_connection.hpp"

#include <array>
#include <utility>

namespace ws {
namespace {

constexpr size_t kReadChunk = 16 * 1024;

// Senders wait while this much is queued: enough for the lines of several
// big reads of a program's output, so a writer always has a full batch,
// and little enough that a page that stops reading costs no more.
constexpr size_t kQueueBound = 512 * 1024;

}  // namespace

Connection::Connection(std::unique_ptr<platform::Socket> socket) : socket_(std::move(socket)) {}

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
        writeFrame(pongFrame(event.payload));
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

bool Connection::writeFrame(std::string_view frame) {
  std::lock_guard<std::mutex> lock(writeMu_);
  if (closed_) return false;
  return socket_->writeAll(frame);
}

// Nothing may follow a close frame on the wire, so the connection counts as
// closed for every writer from the moment it has gone out: a run thread
// waiting for the lock would otherwise slip a line in before the loop closes.
// The close frame goes behind the messages already queued, whose senders
// have been told they were sent, and this waits until they are all out.
void Connection::writeLastFrame(std::string_view frame) {
  std::unique_lock<std::mutex> lock(queueMu_);
  if (stopped_ || closed_) return;
  queue_.append(frame);
  stopped_ = true;
  if (writerActive_) {
    queueChanged_.wait(lock, [this] { return !writerActive_; });
  } else {
    writeQueue(lock);
  }
  closed_ = true;
}

bool Connection::waitForRoom(std::unique_lock<std::mutex>& lock) {
  // A full queue always has an active writer, whose write ends (or fails
  // once close() has shut the socket down) and wakes this.
  queueChanged_.wait(lock, [this] { return queue_.size() < kQueueBound || stopped_ || closed_; });
  return !stopped_ && !closed_;
}

void Connection::writeQueue(std::unique_lock<std::mutex>& lock) {
  writerActive_ = true;
  while (!queue_.empty()) {
    inFlight_.swap(queue_);
    lock.unlock();
    const bool written = writeFrame(inFlight_);
    inFlight_.clear();
    lock.lock();
    if (!written) {
      stopped_ = true;
      queue_.clear();
    }
    queueChanged_.notify_all();
  }
  writerActive_ = false;
  queueChanged_.notify_all();
}

void Connection::releaseQueueMemory() {
  std::lock_guard<std::mutex> lock(queueMu_);
  // No writer: nobody touches inFlight_ either.
  if (writerActive_ || !queue_.empty()) return;
  std::string().swap(queue_);
  std::string().swap(inFlight_);
}

void Connection::close() {
  closed_ = true;
  socket_->shutdown();
}

}  // namespace ws
