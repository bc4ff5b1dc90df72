#pragma once
// The server side of RFC 6455 framing after the opening handshake.
#include <array>
#include <atomic>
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
std::string pongFrame(std::string_view payload);
// A close frame that carries code (and reason), or an empty close frame when hasCode is false.
std::string closeFrame(bool hasCode, uint16_t code, std::string_view reason);

// One open WebSocket connection. readMessage() belongs to the connection loop;
// writeText() may be called from any thread; close() is safe against both.
class Connection {
 public:
  explicit Connection(std::unique_ptr<platform::Socket> socket);

  // Reads the next whole message, answering pings and closes on the way.
  // False when the connection is done: closed by the peer, failed, or broken.
  bool readMessage(std::string& message);
  // Sends one text message as a single frame. False when the write failed.
  bool writeText(std::string_view payload);
  // Shuts the network connection down without a close frame of our own.
  void close();

 private:
  bool writeFrame(std::string_view frame);
  void writeLastFrame(std::string_view frame);

  std::unique_ptr<platform::Socket> socket_;
  FrameReader reader_;
  std::mutex writeMu_;  // one writer on the socket at a time, control frames included
  // Set by close() without taking writeMu_: a writer blocked on a peer that
  // stopped reading must not hold up the close that will unblock it.
  std::atomic<bool> closed_{false};
};

}  // namespace ws
