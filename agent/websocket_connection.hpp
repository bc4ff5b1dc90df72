#pragma once
// One open WebSocket connection after the opening handshake: the page's
// messages read whole, and the agent's frames queued and written, from
// whatever thread sends them, in the order they were sent.
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/socket.hpp"
#include "websocket_frames.hpp"

namespace ws {

// readMessage() belongs to the connection loop; send() may be called from
// any thread; close() is safe against both.
class Connection {
 public:
  explicit Connection(std::unique_ptr<platform::Socket> socket);

  // Reads the next whole message, answering pings and closes on the way.
  // False when the connection is done: closed by the peer, failed, or broken.
  bool readMessage(std::string& message);

  // Queues data frames and sees that they are written. appendFrames(queue)
  // appends whole frames to the outgoing queue; senders take their turn by
  // the ordering lock, so frames leave in the order their senders came.
  // The sender that finds no writer at work becomes the writer: it lets go
  // of the ordering lock and writes everything queued in one system call,
  // again and again until the queue is empty, while other senders only
  // append and return. So messages that pile up during a write leave
  // together, and each leaves as soon as the socket takes more. A sender
  // waits only while the queue is over its bound, still holding its turn:
  // a page that stops reading holds back its own senders, and costs no more
  // memory. After a failed write, our close frame or close(), frames are
  // dropped, and this is false: the connection takes no more.
  template <class AppendFrames>
  bool send(AppendFrames&& appendFrames) {
    std::unique_lock<std::mutex> orderLock(orderMu_);
    std::unique_lock<std::mutex> queueLock(queueMu_);
    if (!waitForRoom(queueLock)) return false;
    appendFrames(queue_);
    if (writerActive_) return true;
    orderLock.unlock();  // the order of the messages is settled once they are queued
    writeQueue(queueLock);
    return true;
  }

  // Gives back the memory the queue grew to for a run's output, unless a
  // write is under way. Called when a run has ended, so that a page that
  // ran a noisy program once does not keep its buffers while it idles.
  void releaseQueueMemory();

  // Shuts the network connection down without a close frame of our own.
  void close();

 private:
  bool writeFrame(std::string_view frame);
  void writeLastFrame(std::string_view frame);
  // Waits while the queue is over its bound; false when frames are no
  // longer taken. lock holds queueMu_.
  bool waitForRoom(std::unique_lock<std::mutex>& lock);
  // Writes the queue until it is empty, queueMu_ released during each write.
  void writeQueue(std::unique_lock<std::mutex>& lock);

  std::unique_ptr<platform::Socket> socket_;
  FrameReader reader_;
  std::mutex writeMu_;  // one writer on the socket at a time, control frames included
  // Set by close() without taking writeMu_: a writer blocked on a peer that
  // stopped reading must not hold up the close that will unblock it.
  std::atomic<bool> closed_{false};

  std::mutex orderMu_;         // the senders' turn: held from before a sender appends until it is queued
  std::mutex queueMu_;         // guards the four below; taken after orderMu_
  std::string queue_;          // whole frames waiting to be written
  bool writerActive_ = false;  // a sender is writing the queue
  bool stopped_ = false;       // a write failed or our close frame is queued: take no more frames
  std::condition_variable queueChanged_;  // a write has ended
  // Only the active writer touches this: the frames being written, kept
  // between writes so that its room is reused.
  std::string inFlight_;
};

}  // namespace ws
