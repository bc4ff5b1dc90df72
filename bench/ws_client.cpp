/*
 * Opens a blocking TCP connection to the loopback address, upgrades it to WebSocket and exchanges
 * whole frames over it. open() connects and shakes hands before it gives out a client, so next()
 * starts at the first byte after the HTTP response. handshake() and next() share one buffer:
 * fill() adds bytes at end_, parsing moves begin_ forward, and what lies between is received but
 * not yet parsed. The frame builders keep no state and share appendHeader(), so client and server
 * frames differ only in masking.
 */
#include "ws_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace bench {
namespace {

// Grows (to the largest frame) when a frame does not fit.
constexpr size_t kInitialBuffer = 64 * 1024;
constexpr uint8_t kMask[4] = {0x37, 0xfa, 0x21, 0x3d};

}  // namespace

int connectLoopback(uint16_t port, std::string& error) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = std::string("socket: ") + std::strerror(errno);
    return -1;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    error = "connect 127.0.0.1:" + std::to_string(port) + ": " + std::strerror(errno);
    ::close(fd);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; without it SIGPIPE
    // would by default end the process. The kernel may take only part of the data, hence the loop.
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

namespace {

// Writes the final-fragment bit with the opcode, then the shortest length form, big-endian. A
// length of 5 fits in the second byte; 300 (0x012C) becomes 126, 0x01, 0x2C; 70000 becomes 127 and
// eight bytes ending in 0x01, 0x11, 0x70. Lengths and markers stay below 128, which leaves the top
// bit free for maskBit.
void appendHeader(std::string& frame, uint8_t opcode, size_t length, uint8_t maskBit) {
  frame.push_back(static_cast<char>(0x80 | opcode));
  if (length < 126) {
    frame.push_back(static_cast<char>(maskBit | length));
  } else if (length <= 0xFFFF) {
    frame.push_back(static_cast<char>(maskBit | 126));
    for (int shift = 8; shift >= 0; shift -= 8) frame.push_back(static_cast<char>((length >> shift) & 0xFF));
  } else {
    frame.push_back(static_cast<char>(maskBit | 127));
    for (int shift = 56; shift >= 0; shift -= 8) frame.push_back(static_cast<char>((length >> shift) & 0xFF));
  }
}

}  // namespace

std::string handshakeRequest() {
  return "GET / HTTP/1.1\r\nHost: 127.0.0.1:9400\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
         "Origin: http://localhost:3000\r\n\r\n";
}

std::string maskedFrame(uint8_t opcode, std::string_view payload) {
  std::string frame;
  // 14 is the longest header: 2 fixed bytes, 8 of length and 4 of mask key.
  frame.reserve(payload.size() + 14);
  appendHeader(frame, opcode, payload.size(), 0x80);
  // The key travels in the frame so that the receiver can undo the XOR: 'H' (0x48) at index 0 goes
  // out as 0x7F, and 0x7F ^ 0x37 gives 0x48 again.
  for (uint8_t m : kMask) frame.push_back(static_cast<char>(m));
  for (size_t i = 0; i < payload.size(); ++i) {
    frame.push_back(static_cast<char>(static_cast<uint8_t>(payload[i]) ^ kMask[i % 4]));
  }
  return frame;
}

std::string serverFrame(uint8_t opcode, std::string_view payload) {
  std::string frame;
  frame.reserve(payload.size() + 10);
  appendHeader(frame, opcode, payload.size(), 0);
  frame.append(payload);
  return frame;
}

std::unique_ptr<WsClient> WsClient::open(uint16_t port, std::string& error) {
  const int fd = connectLoopback(port, error);
  if (fd < 0) return nullptr;
  // The client owns fd from here, so a failed handshake closes the socket through the destructor.
  auto client = std::make_unique<WsClient>(fd);
  if (!client->handshake(error)) return nullptr;
  return client;
}

WsClient::WsClient(int fd) : fd_(fd), buffer_(new char[kInitialBuffer]), capacity_(kInitialBuffer) {}

WsClient::~WsClient() { ::close(fd_); }

bool WsClient::handshake(std::string& error) {
  if (!sendAll(fd_, handshakeRequest())) {
    error = "handshake: send failed";
    return false;
  }
  for (;;) {
    const std::string_view seen(buffer_.get() + begin_, end_ - begin_);
    const size_t headEnd = seen.find("\r\n\r\n");
    if (headEnd != std::string_view::npos) {
      if (!seen.starts_with("HTTP/1.1 101 ")) {
        error = "handshake refused: " + std::string(seen.substr(0, seen.find('\r')));
        return false;
      }
      // Only the response head is consumed. Frames that arrived in the same read stay buffered for
      // next().
      begin_ += headEnd + 4;
      return true;
    }
    // Asking for one byte more than is buffered forces at least one recv; asking for the present
    // amount would return at once and loop forever.
    if (!fill(end_ - begin_ + 1)) {
      error = "handshake: the agent closed the connection";
      return false;
    }
  }
}

bool WsClient::sendText(std::string_view text) { return sendAll(fd_, maskedFrame(0x1, text)); }

// The status is big-endian: 0x03 * 256 + 0xE8 = 1000.
bool WsClient::sendClose() { return sendAll(fd_, maskedFrame(0x8, std::string_view("\x03\xe8", 2))); }

// atLeast counts from begin_ and includes bytes already buffered. Moving or replacing the buffer
// invalidates earlier views into it.
bool WsClient::fill(size_t atLeast) {
  const size_t have = end_ - begin_;
  if (begin_ + atLeast > capacity_) {
    // Move the partial frame to the front; grow only for a frame larger
    // than the whole buffer.
    if (atLeast > capacity_) {
      std::unique_ptr<char[]> larger(new char[atLeast]);
      std::memcpy(larger.get(), buffer_.get() + begin_, have);
      buffer_ = std::move(larger);
      capacity_ = atLeast;
    } else {
      std::memmove(buffer_.get(), buffer_.get() + begin_, have);
    }
    begin_ = 0;
    end_ = have;
  }
  while (end_ - begin_ < atLeast) {
    // Takes whatever fits, not just what is missing, so one call can bring in several frames that
    // next() then parses without another system call.
    const ssize_t n = ::recv(fd_, buffer_.get() + end_, capacity_ - end_, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    end_ += static_cast<size_t>(n);
  }
  return true;
}

bool WsClient::next(Frame& frame) {
  if (end_ - begin_ < 2 && !fill(2)) return false;
  // Looks up buffer_ and begin_ on each use, so it stays correct after fill() has moved the data.
  const auto byte = [&](size_t i) { return static_cast<uint8_t>(buffer_[begin_ + i]); };
  if ((byte(1) & 0x80) != 0) return false;  // the agent never masks
  size_t headerSize = 2;
  uint64_t length = byte(1) & 0x7F;
  if (length >= 126) {
    const size_t lengthBytes = length == 126 ? 2 : 8;
    headerSize += lengthBytes;
    if (end_ - begin_ < headerSize && !fill(headerSize)) return false;
    length = 0;
    // Big-endian: bytes 0x01, 0x2C give (1 << 8) | 44 = 300.
    for (size_t i = 0; i < lengthBytes; ++i) length = (length << 8) | byte(2 + i);
  }
  const size_t total = headerSize + static_cast<size_t>(length);
  if (end_ - begin_ < total && !fill(total)) return false;
  frame.opcode = byte(0) & 0x0F;
  frame.payload = std::string_view(buffer_.get() + begin_ + headerSize, static_cast<size_t>(length));
  // Consumes the frame without touching its bytes, so the payload view holds until a later fill().
  begin_ += total;
  return true;
}

bool WsClient::waitForEnd() {
  Frame frame;
  while (next(frame)) {
    if (frame.opcode != 0x8) return false;
  }
  return true;
}

}  // namespace bench
