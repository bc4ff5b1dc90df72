#pragma once
// One open WebSocket connection after the opening handshake: the page's
// messages read whole, and the agent's frames queued and written, from
// whatever thread sends them, in the order they were sent.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/socket.hpp"
#include "websocket_frames.hpp"

namespace ws {

// Who sends a message: a run's output threads, which may wait while the page
// catches up, or the connection loop, which never waits on the page's
// reading (it must stay free to read the page's next request, a stop
// above all). LoopAhead replies go ahead of whatever waits in the queue,
// between two messages, in their own order.
enum class Sender { Run, Loop, LoopAhead };

// readMessage() belongs to the connection loop; send() may be called from
// any thread; close() is safe against both.
class Connection {
 public:
  explicit Connection(std::unique_ptr<platform::Socket> socket,
                      std::chrono::milliseconds stallLimit = platform::kSendStallLimit);
  // Waits for a writer started for the loop's replies: it ends soon once
  // the connection is closed.
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Reads the next whole message, answering pings and closes on the way.
  // False when the connection is done: closed by the peer, failed, broken,
  // or ended because the page stopped reading.
  bool readMessage(std::string& message);

  // Queues whole frames and sees that they are written. appendFrames(queue)
  // appends them to the outgoing queue; Run senders take their turn by the
  // ordering lock, so frames leave in the order their senders came, and the
  // loop's replies join that order without waiting for a turn (a pong goes
  // ahead of it). The sender that finds no writer at work becomes the
  // writer: it lets go of the ordering lock and writes everything queued,
  // one system call per batch, until the queue is empty, while other
  // senders only append and return. So messages that pile up during a write
  // leave together, and each leaves as soon as the socket takes more.
  //
  // A Run sender waits only while the queue is over its bound, still
  // holding its turn: a page that reads slowly holds back its own runs and
  // costs no more memory. The loop does not wait for the page: it writes
  // only what the socket takes at once and leaves the rest to a writer of
  // its own. Its replies have a bound of their own, which only a page that
  // sends requests much faster than it reads their answers reaches: the
  // loop then waits for room, and so reads that page's requests no faster
  // than it takes the answers.
  //
  // A write that moves no byte for the stall limit ends the connection: the
  // queue is dropped and the loop's read returns, as when the page closes.
  // After a failed write, our close frame or close(), frames are dropped,
  // and this is false: the connection takes no more.
  template <class AppendFrames>
  bool send(AppendFrames&& appendFrames, Sender sender = Sender::Run) {
    if (sender != Sender::Run) return reply(appendFrames, sender == Sender::LoopAhead);
    std::unique_lock<std::mutex> orderLock(orderMu_);
    std::unique_lock<std::mutex> queueLock(queueMu_);
    if (!waitForRoom(queueLock)) return false;
    appendFrames(queue_);
    if (writerActive_) return true;
    orderLock.unlock();  // the order of the messages is settled once they are queued
    writerActive_ = true;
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
  template <class AppendFrames>
  bool reply(AppendFrames& appendFrames, bool overtakes) {
    std::unique_lock<std::mutex> lock(queueMu_);
    std::string& queue = overtakes ? urgent_ : queue_;
    // Over the bound a writer is always at work, whose progress (or stall,
    // which ends the connection) wakes this.
    queueChanged_.wait(
        lock, [this] { return urgent_.size() + queuedReplyBytes_ < kReplyBound || stopped_ || closed_; });
    if (stopped_ || closed_) return false;
    const size_t before = queue.size();
    appendFrames(queue);
    if (!overtakes) queuedReplyBytes_ += queue.size() - before;
    if (!writerActive_) writeRepliesNow(lock);
    return true;
  }

  // The most bytes of the loop's replies that may wait unwritten: some
  // 60,000 pongs.
  static constexpr size_t kReplyBound = 1024 * 1024;

  // Queues a control frame the loop answers with (pong), as a reply.
  void replyControl(std::string frame, bool overtakes);
  void writeLastFrame(std::string_view frame);
  // Waits while the queue is over its bound; false when frames are no
  // longer taken. lock holds queueMu_.
  bool waitForRoom(std::unique_lock<std::mutex>& lock);
  // The writer's work: writes until both queues are empty, queueMu_
  // released during each write. writerActive_ is set by the caller.
  void writeQueue(std::unique_lock<std::mutex>& lock);
  // The loop's turn as writer: writes what goes at once, and hands the rest
  // to a writer thread. lock holds queueMu_, and no writer is active.
  void writeRepliesNow(std::unique_lock<std::mutex>& lock);
  // Takes the next batch into inFlight_: replies that overtake first, then
  // the queue. False when both are empty.
  bool takeNextBatch();
  // Drops what is queued, takes no more, and wakes the loop's read.
  void endConnection(std::unique_lock<std::mutex>& lock);

  std::unique_ptr<platform::Socket> socket_;
  const std::chrono::milliseconds stallLimit_;
  FrameReader reader_;
  // Set by close() without a lock: a writer blocked on a peer that stopped
  // reading must not hold up the close that will unblock it.
  std::atomic<bool> closed_{false};

  std::mutex orderMu_;  // the Run senders' turn: held from before a sender appends until it is queued
  std::mutex queueMu_;  // guards the members below; taken after orderMu_
  std::string queue_;   // whole frames waiting to be written, in order
  std::string urgent_;  // whole frames that go before queue_ (pongs)
  size_t queuedReplyBytes_ = 0;           // bytes of queue_ the loop queued
  bool writerActive_ = false;             // a thread is writing
  bool helperRunning_ = false;            // a writer thread of the loop's is at work
  bool stopped_ = false;                  // a write failed or our close frame is queued: take no more frames
  std::condition_variable queueChanged_;  // a write has ended, or the writer thread has
  // Only the active writer touches these: the frames being written and how
  // many of their bytes have gone, kept between writes so that the room is
  // reused.
  std::string inFlight_;
  size_t inFlightDone_ = 0;
};

}  // namespace ws
