#pragma once
// A minimal WebSocket client over a blocking loopback socket, fast enough
// that the benchmark measures the agent rather than itself: frames are
// parsed in place from one large buffer and handed out as views.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace bench {

// A TCP connection to 127.0.0.1:port with TCP_NODELAY, as a browser's is;
// -1 with error set on failure.
int connectLoopback(uint16_t port, std::string& error);

// Sends all of data; false when the connection failed.
bool sendAll(int fd, std::string_view data);

// The opening handshake request the client sends, and the frames it sends:
// masked, final.
std::string handshakeRequest();
std::string maskedFrame(uint8_t opcode, std::string_view payload);
// A frame as the agent sends it: unmasked, final.
std::string serverFrame(uint8_t opcode, std::string_view payload);

struct Frame {
  uint8_t opcode = 0;        // 1 text, 8 close, ...
  std::string_view payload;  // valid until the next call of next()
};

class WsClient {
 public:
  // Connects and performs the opening handshake with an allowed origin.
  static std::unique_ptr<WsClient> open(uint16_t port, std::string& error);
  explicit WsClient(int fd);
  ~WsClient();
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;

  bool sendText(std::string_view text);
  // A close frame with status 1000.
  bool sendClose();
  // The next whole frame from the agent; false at end of stream or on a
  // malformed frame.
  bool next(Frame& frame);
  // Reads until the agent closes the connection; false when it sends data instead.
  bool waitForEnd();

 private:
  bool handshake(std::string& error);
  // Reads more bytes, keeping the unparsed ones; false at end of stream.
  bool fill(size_t atLeast);

  int fd_;
  // Not a vector: zeroing a fresh buffer for every connection would cost the
  // client more than the agent's whole work in the connections scenario.
  std::unique_ptr<char[]> buffer_;
  size_t capacity_;
  size_t begin_ = 0;  // first unparsed byte
  size_t end_ = 0;    // end of the bytes read
};

}  // namespace bench
