// A connection shared by its loop and the threads of its runs, on a real
// loopback connection: many senders at once, pings answered meanwhile, the
// close racing the sends, a sender blocked on a page that stopped reading,
// and state that outlives its loop. Run under ThreadSanitizer too (preset
// tsan), and under Wine.
#include <gtest/gtest.h>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "session.hpp"

namespace {

using namespace std::chrono_literals;

// The few socket calls the test makes, on either system.
#ifdef _WIN32
using NativeSocket = SOCKET;
constexpr NativeSocket kNoSocket = INVALID_SOCKET;
constexpr int kNoSignal = 0;
constexpr int kBoth = SD_BOTH;
using IoLength = int;
void closeNative(NativeSocket s) { ::closesocket(s); }
#else
using NativeSocket = int;
constexpr NativeSocket kNoSocket = -1;
constexpr int kNoSignal = MSG_NOSIGNAL;
constexpr int kBoth = SHUT_RDWR;
using IoLength = size_t;
void closeNative(NativeSocket s) { ::close(s); }
#endif

// Bytes sent, or 0 when the connection failed.
size_t sendSome(NativeSocket s, std::string_view data) {
  const auto n = ::send(s, data.data(), static_cast<IoLength>(data.size()), kNoSignal);
  return n > 0 ? static_cast<size_t>(n) : 0;
}
size_t receiveSome(NativeSocket s, char* buf, size_t size) {
  const auto n = ::recv(s, buf, static_cast<IoLength>(size), 0);
  return n > 0 ? static_cast<size_t>(n) : 0;
}
bool sendAll(NativeSocket s, std::string_view data) {
  while (!data.empty()) {
    const size_t n = sendSome(s, data);
    if (n == 0) return false;
    data.remove_prefix(n);
  }
  return true;
}

// The agent's end of a fresh loopback TCP connection, made as the agent
// makes its own (on a port the system picks), and the page's end.
std::pair<std::unique_ptr<platform::Socket>, NativeSocket> connectedPair() {
  Result<std::unique_ptr<platform::Listener>> listener = platform::listenTcp("127.0.0.1", 0);
  EXPECT_TRUE(listener.ok()) << listener.error;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(listener.value->port());
  const NativeSocket client = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  EXPECT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  Result<std::unique_ptr<platform::Socket>> server = listener.value->accept();
  EXPECT_TRUE(server.ok()) << server.error;
  int one = 1;
  ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
  return {std::move(server.value), client};
}

// Queues one text frame on the connection as the agent's messages are
// queued; false once the connection takes no more.
bool sendText(ws::Connection& conn, std::string_view payload) {
  return conn.send([&](std::string& queue) {
    ws::appendTextFrame(queue, payload.size(), [&](std::string& out) { out.append(payload); });
  });
}

// The page's end: writes masked client frames, reads and splits the agent's frames.
class Page {
 public:
  explicit Page(NativeSocket s) : s_(s) {}
  ~Page() { closeNative(s_); }
  Page(const Page&) = delete;
  Page& operator=(const Page&) = delete;

  void sendFrame(uint8_t opcode, std::string_view payload) {
    static constexpr std::array<uint8_t, 4> mask = {0x11, 0x22, 0x33, 0x44};
    std::string frame{static_cast<char>(0x80 | opcode), static_cast<char>(0x80 | payload.size())};
    for (uint8_t m : mask) frame.push_back(static_cast<char>(m));
    for (size_t i = 0; i < payload.size(); ++i) frame.push_back(static_cast<char>(payload[i] ^ mask[i % 4]));
    ASSERT_TRUE(sendAll(s_, frame));
  }

  // Reads until the agent's side is shut down; returns each whole frame as
  // {opcode, payload}. A frame cut short by the shutdown is reported apart.
  struct Received {
    std::vector<std::pair<uint8_t, std::string>> frames;
    size_t trailingBytes = 0;
  };
  Received readUntilEnd() {
    std::string bytes;
    char buf[65536];
    for (;;) {
      const size_t n = receiveSome(s_, buf, sizeof buf);
      if (n == 0) break;
      bytes.append(buf, n);
    }
    Received received;
    size_t pos = 0;
    while (bytes.size() - pos >= 2) {
      const auto opcode = static_cast<uint8_t>(static_cast<uint8_t>(bytes[pos]) & 0x0F);
      const uint8_t length7 = static_cast<uint8_t>(bytes[pos + 1]) & 0x7F;
      const size_t lengthBytes = length7 == 126 ? 2 : length7 == 127 ? 8 : 0;
      if (bytes.size() - pos < 2 + lengthBytes) break;
      uint64_t length = length7;
      if (lengthBytes > 0) {
        length = 0;
        for (size_t i = 0; i < lengthBytes; ++i)
          length = (length << 8) | static_cast<uint8_t>(bytes[pos + 2 + i]);
      }
      const size_t start = pos + 2 + lengthBytes;
      if (bytes.size() - start < length) break;
      received.frames.emplace_back(opcode, bytes.substr(start, static_cast<size_t>(length)));
      pos = start + static_cast<size_t>(length);
    }
    received.trailingBytes = bytes.size() - pos;
    return received;
  }

  NativeSocket socket() const { return s_; }
  void close() { ::shutdown(s_, kBoth); }

 private:
  NativeSocket s_;
};

struct Pair {
  std::shared_ptr<Session> session;
  std::unique_ptr<Page> page;
};

Pair makePair() {
  auto [agentEnd, pageEnd] = connectedPair();
  return Pair{std::make_shared<Session>(std::move(agentEnd)), std::make_unique<Page>(pageEnd)};
}

// "<sender>:<index>:" then padding; every fifth message is large enough to
// go out in two writes.
std::string messageData(int sender, int index) {
  std::string data = std::to_string(sender) + ":" + std::to_string(index) + ":";
  data.append(index % 5 == 0 ? 70000 : 20, 'x');
  return data;
}

// The sender and index of a stdout message written by messageData, from its JSON text.
std::pair<int, int> senderAndIndex(const std::string& json) {
  const size_t start = json.find("\"data\":\"") + 8;
  const size_t colon = json.find(':', start);
  return {std::stoi(json.substr(start, colon - start)), std::stoi(json.substr(colon + 1))};
}

// Several runs send at once while the loop answers the page's pings; the page
// closes; the loop ends; the runs' senders still hold the state and finish
// their sends into the closed connection, and the last of them frees it.
TEST(SessionConcurrency, RunsSendWhileLoopAnswersPingsAndOutliveIt) {
  constexpr int kSenders = 6;
  constexpr int kMessagesEach = 200;
  constexpr int kPings = 50;
  Pair pair = makePair();
  std::weak_ptr<Session> watch = pair.session;

  std::atomic<bool> loopEnded{false};
  std::thread loop([session = pair.session, &loopEnded] {
    runConnectionLoop(session);
    loopEnded = true;
  });
  std::atomic<int> sendersDone{0};
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([session = pair.session, s, &sendersDone, &loopEnded] {
      for (int i = 0; i < kMessagesEach; ++i)
        session->out.sendMsg(OutMessage{.Type = "stdout", .Data = messageData(s, i)});
      ++sendersDone;
      // Goes on sending across the close and after it, as a run outliving its page does.
      for (int i = 0; i < 20 || !loopEnded; ++i)
        session->out.sendMsg(OutMessage{.Type = "stdout", .Data = "late"});
    });
  }
  pair.session.reset();

  std::future<Page::Received> reading =
      std::async(std::launch::async, [&] { return pair.page->readUntilEnd(); });
  for (int i = 0; i < kPings; ++i) {
    pair.page->sendFrame(0x1, R"({"type":"ping"})");
    pair.page->sendFrame(0x9, "p" + std::to_string(i));  // a protocol ping, answered by the reader
  }
  while (sendersDone < kSenders) std::this_thread::sleep_for(1ms);
  pair.page->sendFrame(0x8, std::string("\x03\xe8", 2));  // close 1000
  loop.join();
  for (std::thread& t : senders) t.join();
  EXPECT_TRUE(watch.expired()) << "the connection state outlived its last holder";

  const Page::Received received = reading.get();
  std::map<int, int> nextIndex;
  int pongs = 0;
  int protocolPongs = 0;
  bool sawClose = false;
  for (const auto& [opcode, payload] : received.frames) {
    ASSERT_FALSE(sawClose) << "a frame after the close frame";
    if (opcode == 0xA) {
      EXPECT_EQ(payload, "p" + std::to_string(protocolPongs));
      ++protocolPongs;
    } else if (opcode == 0x8) {
      EXPECT_EQ(payload, std::string("\x03\xe8", 2));
      sawClose = true;
    } else if (payload == R"({"type":"pong"})") {
      ++pongs;
    } else if (payload != R"({"type":"stdout","data":"late"})") {
      ASSERT_EQ(opcode, 0x1);
      const auto [sender, index] = senderAndIndex(payload);
      EXPECT_EQ(index, nextIndex[sender]) << "sender " << sender << " out of order";
      nextIndex[sender] = index + 1;
    }
  }
  EXPECT_EQ(received.trailingBytes, 0u);
  EXPECT_TRUE(sawClose);
  EXPECT_EQ(pongs, kPings);
  EXPECT_EQ(protocolPongs, kPings);
  for (int s = 0; s < kSenders; ++s) EXPECT_EQ(nextIndex[s], kMessagesEach) << "sender " << s;
}

// Once the close frame has gone out, a run's line that comes after it must
// not: the page may send no data after a close, nor may we (RFC 6455, 5.5.1).
// The loop closes the connection right after the echo, but a run thread
// waiting for the write lock at that moment would slip in between.
TEST(SessionConcurrency, NothingFollowsTheCloseFrame) {
  const std::string closeNormal("\x03\xe8", 2);
  for (const bool protocolError : {false, true}) {
    Pair pair = makePair();
    if (protocolError) {
      const std::string unmasked = "\x81\x01x";
      ASSERT_TRUE(sendAll(pair.page->socket(), unmasked));
    } else {
      pair.page->sendFrame(0x8, closeNormal);
    }
    std::string message;
    EXPECT_FALSE(pair.session->conn.readMessage(message));
    EXPECT_FALSE(sendText(pair.session->conn, "a line that came late"));
    pair.session->conn.close();
    const Page::Received received = pair.page->readUntilEnd();
    ASSERT_EQ(received.frames.size(), 1u) << (protocolError ? "after a protocol error" : "after a close");
    EXPECT_EQ(received.frames[0].first, 0x8);
  }
}

// The loop ends (the page has gone) while runs are sending: every send
// before the close arrives whole, every one after it fails quietly.
TEST(SessionConcurrency, CloseRacesSends) {
  for (int round = 0; round < 20; ++round) {
    Pair pair = makePair();
    std::future<Page::Received> reading =
        std::async(std::launch::async, [&] { return pair.page->readUntilEnd(); });
    std::atomic<bool> closed{false};
    std::atomic<int> failedBeforeClose{0};
    std::vector<std::thread> senders;
    for (int s = 0; s < 4; ++s) {
      senders.emplace_back([session = pair.session, s, &closed, &failedBeforeClose] {
        for (int i = 0; i < 300; ++i) {
          const bool wasClosed = closed;
          const bool sent = sendText(session->conn, messageData(s, i));
          if (!sent && !wasClosed && !closed) ++failedBeforeClose;
        }
      });
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200 * round));
    closed = true;  // first, so that no failure caused by the close counts as an early one
    pair.session->conn.close();
    for (std::thread& t : senders) t.join();
    const Page::Received received = reading.get();
    EXPECT_EQ(failedBeforeClose, 0);
    // A frame cut by the close may end the stream; nothing else is partial.
    for (const auto& [opcode, payload] : received.frames) {
      EXPECT_EQ(opcode, 0x1);
      EXPECT_NO_THROW(senderAndIndex(R"({"data":")" + payload + "\""));
    }
    EXPECT_FALSE(sendText(pair.session->conn, "after close"));
  }
}

// A page that stops reading blocks its senders in the write; when the
// connection is closed they are released at once instead of waiting for the
// page to read.
TEST(SessionConcurrency, CloseReleasesSenderBlockedOnStalledPage) {
  Pair pair = makePair();
  std::atomic<int> sent{0};
  std::promise<void> senderDone;
  std::future<void> done = senderDone.get_future();
  std::thread sender([session = pair.session, &sent, &senderDone] {
    const std::string big(1 << 20, 'y');
    while (sent < 1000) {
      session->out.sendMsg(OutMessage{.Type = "stdout", .Data = big});
      if (!sendText(session->conn, "probe")) break;
      ++sent;
    }
    senderDone.set_value();
  });
  // The page reads nothing; wait until the socket buffers are full and the
  // sender is stuck in a write.
  int last = -1;
  while (sent != last) {
    last = sent;
    std::this_thread::sleep_for(200ms);
  }
  ASSERT_LT(sent, 1000) << "the sender never blocked";

  pair.session->conn.close();
  const bool released = done.wait_for(10s) == std::future_status::ready;
  if (!released) pair.page->close();  // unblock it anyway, so that the test can end
  sender.join();
  EXPECT_TRUE(released) << "close() did not release a sender blocked on a stalled page";
}

// A page that takes no byte for the stall limit is ended: the blocked
// sender gives up and takes nothing more, and the loop's read returns as
// when the page closes. A short limit stands in for the real one.
TEST(SessionConcurrency, APageThatTakesNothingForTheStallLimitIsEnded) {
  auto [agentEnd, pageEnd] = connectedPair();
  Page page(pageEnd);
  ws::Connection conn(std::move(agentEnd), 300ms);
  std::thread sender([&conn] {
    const std::string big(1 << 20, 'y');
    while (sendText(conn, big)) {
    }
  });
  std::string message;
  EXPECT_FALSE(conn.readMessage(message));  // returns only once the connection has ended
  sender.join();
  EXPECT_FALSE(sendText(conn, "after the end"));
  conn.close();
}

}  // namespace
