#pragma once
// The server side of RFC 6455 framing, apart from any socket: a reader that
// turns the bytes a client sent into events, and the writer of the frames
// the agent sends. The connection that moves them is websocket_connection.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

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
  size_t pos_ = 0;          // bytes of buffer_ already consumed
  std::string message_;     // data of the message being received so far
  bool inMessage_ = false;  // a message has started and its final frame has not ended
  bool inFrame_ = false;    // frame_ holds a header whose payload is still arriving
  bool finished_ = false;   // a close or protocol error was seen
  Frame frame_;
};

// Frame opcodes (RFC 6455, 5.2).
enum Opcode : uint8_t {
  kContinuation = 0x0,
  kText = 0x1,
  kBinary = 0x2,
  kClose = 0x8,
  kPing = 0x9,
  kPong = 0xA,
};

// Frames the agent sends are final and unmasked. Their header is 2, 4 or 10
// bytes, by the payload's length: this is that size, and putFrameHeader
// writes exactly that many bytes at `at`.
size_t frameHeaderSize(uint64_t payloadLength);
void putFrameHeader(char* at, Opcode opcode, uint64_t payloadLength);

// Appends one frame to out, its payload appended by encode(out) right where
// it goes on the wire. expectedPayload is what the payload will probably
// measure (for a message, its size without escapes): room for the header is
// made by it, and corrected afterwards in the rare case the payload's real
// size needs another header size.
template <class Encode>
void appendFrame(std::string& out, Opcode opcode, size_t expectedPayload, Encode&& encode) {
  const size_t start = out.size();
  const size_t reserved = frameHeaderSize(expectedPayload);
  out.append(reserved, '\0');
  encode(out);
  const size_t payload = out.size() - start - reserved;
  const size_t needed = frameHeaderSize(payload);
  if (needed > reserved) out.insert(start, needed - reserved, '\0');
  if (needed < reserved) out.erase(start, reserved - needed);
  putFrameHeader(out.data() + start, opcode, payload);
}

template <class Encode>
void appendTextFrame(std::string& out, size_t expectedPayload, Encode&& encode) {
  appendFrame(out, kText, expectedPayload, std::forward<Encode>(encode));
}

std::string pongFrame(std::string_view payload);
// A close frame that carries code (and reason), or an empty close frame when hasCode is false.
std::string closeFrame(bool hasCode, uint16_t code, std::string_view reason);

}  // namespace ws
