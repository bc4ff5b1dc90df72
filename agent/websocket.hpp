#pragma once
// The server side of RFC 6455 framing after the opening handshake.
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/socket.hpp"

namespace ws {

// What the frame reader found in the bytes fed to it so far.
struct ReadEvent {
  enum Kind {
    NeedMore,       // no complete event yet: feed more bytes
    Message,        // a whole text or binary message (fragments joined)
    Ping,           // a ping with payload
    Close,          // a close frame; hasCode tells whether it carried a status code
    ProtocolError,  // the peer broke the protocol; reason is a short text for close 1002
  };
  Kind kind = NeedMore;
  std::string payload;  // Message: the data; Ping: the payload; ProtocolError: the reason
  bool hasCode = false;
  uint16_t code = 0;
};

// Incremental, socket-free parser of client frames: feed bytes, take events.
// Pongs are consumed silently. After a Close or ProtocolError event it
// returns nothing more.
class FrameReader {
 public:
  void feed(std::string_view bytes);
  ReadEvent next();

 private:
  // The frame whose header has been read and whose payload is still arriving.
  struct Frame {
    uint8_t opcode = 0;
    bool fin = false;
    uint64_t remaining = 0;  // payload bytes not yet consumed
    std::array<uint8_t, 4> mask{};
    size_t maskOffset = 0;  // payload bytes consumed so far, modulo 4
  };

  size_t available() const { return buffer_.size() - pos_; }
  // Reads the next frame header into frame_. Returns a protocol error reason,
  // or an empty view (with inFrame_ telling whether a whole header was there).
  std::string_view readHeader();
  void reserveForPayload(uint64_t length);
  void appendMessageBytes();
  std::optional<ReadEvent> controlEvent(std::string payload);
  ReadEvent fail(std::string_view reason);

  std::string buffer_;
  size_t pos_ = 0;           // bytes of buffer_ already consumed
  std::string message_;      // data of the message being received so far
  bool inMessage_ = false;   // a message has started and its final frame has not ended
  bool inFrame_ = false;     // frame_ holds a header whose payload is still arriving
  bool finished_ = false;    // a close or protocol error was seen
  Frame frame_;
};

// Frames the agent sends: unmasked, final.
std::string textFrameHeader(size_t payloadLength);
// The size of a frame header for a payload of this length: 2, 4 or 10 bytes.
size_t frameHeaderSize(size_t payloadLength);
// Writes the header of a text frame into the headerSize bytes at `at`;
// headerSize must be frameHeaderSize(payloadLength).
void putTextFrameHeader(char* at, size_t headerSize, size_t payloadLength);

// Appends one text frame to out, its payload appended by encode(out) right
// where it goes on the wire. expectedPayload is what the payload will
// probably measure (its size without escapes): room for the header is made
// by it, and corrected afterwards in the rare case escapes change its size.
template <class Encode>
void appendTextFrame(std::string& out, size_t expectedPayload, Encode&& encode) {
  const size_t start = out.size();
  const size_t reserved = frameHeaderSize(expectedPayload);
  out.append(reserved, '\0');
  encode(out);
  const size_t payload = out.size() - start - reserved;
  const size_t needed = frameHeaderSize(payload);
  if (needed > reserved) out.insert(start, needed - reserved, '\0');
  if (needed < reserved) out.erase(start, reserved - needed);
  putTextFrameHeader(out.data() + start, needed, payload);
}
std::string pongFrame(std::string_view payload);
// A close frame that carries code (and reason), or an empty close frame when hasCode is false.
std::string closeFrame(bool hasCode, uint16_t code, std::string_view reason);

// One open WebSocket connection. readMessage() belongs to the connection loop;
// send() and writeText() may be called from any thread; close() is safe
// against all of them.
class Connection {
 public:
  explicit Connection(std::unique_ptr<platform::Socket> socket);

  // Reads the next whole message, answering pings and closes on the way.
  // False when the connection is done: closed by the peer, failed, or broken.
  bool readMessage(std::string& message);

  // Queues data frames and sees that they are written. appendFrames(queue)
  // appends whole frames to the outgoing queue while sendMu, the lock that
  // orders the connection's messages (the session's), is held. The sender
  // that finds no writer at work becomes the writer: it lets go of sendMu
  // and writes everything queued in one system call, again and again until
  // the queue is empty, while other senders only append and return. So
  // messages that pile up during a write leave together, and each leaves as
  // soon as the socket takes more. A sender waits only while the queue is
  // over its bound: a page that stops reading holds back its own senders,
  // and costs no more memory. After a failed write, our close frame or
  // close(), frames are dropped without a word.
  template <class AppendFrames>
  void send(std::mutex& sendMu, AppendFrames&& appendFrames) {
    std::unique_lock<std::mutex> sendLock(sendMu);
    std::unique_lock<std::mutex> queueLock(queueMu_);
    if (!waitForRoom(queueLock)) return;
    appendFrames(queue_);
    if (writerActive_) return;
    sendLock.unlock();  // the order of the messages is settled once they are queued
    writeQueue(queueLock);
  }

  // Gives back the memory the queue grew to for a run's output, unless a
  // write is under way. Called when a run has ended, so that a page that
  // ran a noisy program once does not keep its buffers while it idles.
  void releaseQueueMemory();

  // Sends one text message as a single frame at once, outside the queue.
  // False when the write failed.
  bool writeText(std::string_view payload);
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

  std::mutex queueMu_;  // guards the four below; taken after the send lock
  std::string queue_;          // whole frames waiting to be written
  bool writerActive_ = false;  // a sender is writing the queue
  bool stopped_ = false;       // a write failed or our close frame is queued: take no more frames
  std::condition_variable queueChanged_;  // a write has ended
  // Only the active writer touches this: the frames being written, kept
  // between writes so that its room is reused.
  std::string inFlight_;
};

}  // namespace ws
