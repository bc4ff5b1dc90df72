/*
 * Checks the WebSocket frame reader and writers on plain byte strings, then a whole ws::Connection
 * running over in-memory sockets. Client frames are built by hand and fed to the reader, while
 * written frames are compared with literal bytes or with the writers' own header. The connection
 * owns its socket, so each fake socket shares its state with the test through a shared_ptr, which
 * lets the test supply input and inspect output from outside. The stalled-page tests depend on
 * order: a write must be known to be blocked before more is queued, and only then may the page
 * read again.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "websocket_connection.hpp"
#include "websocket_frames.hpp"

namespace {

using ws::ReadEvent;

// These combine with OR into a frame's first byte: kFin | kText is 0x81. Leaving kFin out makes
// the frame a fragment that a continuation must follow.
constexpr uint8_t kFin = 0x80;
constexpr uint8_t kText = 0x1, kBinary = 0x2, kContinuation = 0x0;
constexpr uint8_t kClose = 0x8, kPing = 0x9, kPong = 0xA;

// A frame as a browser sends it: masked, with the shortest length encoding
// unless a longer one is asked for. The mask's bytes differ so that an
// offset mistake in unmasking shows.
std::string clientFrame(uint8_t firstByte, std::string_view payload, bool masked = true) {
  static constexpr std::array<uint8_t, 4> mask = {0x37, 0xfa, 0x21, 0x3d};
  std::string frame(1, static_cast<char>(firstByte));
  const uint8_t maskBit = masked ? 0x80 : 0x00;
  const size_t n = payload.size();
  // The second byte holds lengths up to 125 itself; 126 and 127 there announce a 2-byte or 8-byte
  // length instead. So 125 is the last length without extra bytes, and 126 is sent as the marker
  // 126 followed by 00 7e.
  if (n <= 125) {
    frame.push_back(static_cast<char>(maskBit | n));
  } else if (n <= 0xFFFF) {
    frame.push_back(static_cast<char>(maskBit | 126));
    // High byte first: 300 is 0x012c and goes out as 01 2c.
    for (int shift = 8; shift >= 0; shift -= 8) frame.push_back(static_cast<char>((n >> shift) & 0xFF));
  } else {
    frame.push_back(static_cast<char>(maskBit | 127));
    for (int shift = 56; shift >= 0; shift -= 8) frame.push_back(static_cast<char>((n >> shift) & 0xFF));
  }
  // An unmasked frame has neither the mask bit nor the four mask bytes, so the payload follows the
  // length directly. The protocol error tests need such frames.
  if (!masked) return frame.append(payload);
  for (uint8_t m : mask) frame.push_back(static_cast<char>(m));
  for (size_t i = 0; i < n; ++i) {
    // The mask index counts from the start of the payload, not of the frame, so payload byte 4
    // uses mask[0] again whatever the header's size.
    frame.push_back(static_cast<char>(static_cast<uint8_t>(payload[i]) ^ mask[i % 4]));
  }
  return frame;
}

// The code goes high byte first, ahead of the reason: 1000 is 0x03e8 and gives 03 e8. The braces
// matter, as they make a string of these two characters; parentheses would mean a count and a fill
// character.
std::string closePayload(uint16_t code, std::string_view reason = {}) {
  std::string payload{static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
  return payload.append(reason);
}

// The i / 251 term keeps the bytes from repeating every 256: s[0] is 0, but s[256] is (1792 + 1) &
// 0xFF = 1. A block copied to the wrong offset therefore changes the result.
std::string patterned(size_t size) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
  return s;
}

// Feeds bytes in pieces of the given size and collects every event.
std::vector<ReadEvent> readAll(std::string_view bytes, size_t piece = SIZE_MAX) {
  ws::FrameReader reader;
  std::vector<ReadEvent> events;
  // Takes events until the reader asks for more input, so whatever one piece completes is
  // collected before the next piece is fed.
  auto drain = [&] {
    for (ReadEvent e = reader.next(); e.kind != ReadEvent::NeedMore; e = reader.next()) {
      events.push_back(std::move(e));
    }
  };
  // With the default piece, substr takes everything at once and i jumps from 0 to SIZE_MAX, which
  // ends the loop after one feed.
  for (size_t i = 0; i < bytes.size(); i += piece) {
    reader.feed(bytes.substr(i, piece));
    drain();
  }
  // Covers empty input, for which the loop above never runs, and would catch an event that shows
  // up only after a NeedMore.
  drain();
  return events;
}

TEST(FrameReader, ReadsMessagesOfEveryLengthEncoding) {
  // Around the 7-bit, 16-bit and 64-bit boundaries, and lengths that are not
  // multiples of the 8-byte unmasking step.
  for (size_t size : {0u, 1u, 7u, 9u, 125u, 126u, 127u, 65535u, 65536u, 65536u + 13u}) {
    const std::string payload = patterned(size);
    const auto events = readAll(clientFrame(kFin | kText, payload));
    // ASSERT rather than EXPECT, because events[0] must not be touched when the list is empty. The
    // size is printed to tell which length failed.
    ASSERT_EQ(events.size(), 1u) << size;
    EXPECT_EQ(events[0].kind, ReadEvent::Message) << size;
    EXPECT_EQ(events[0].payload, payload) << size;
  }
}

TEST(FrameReader, PassesBinaryAndInvalidUtf8Through) {
  // The length is given because of the zero byte in the middle; without it the string would end
  // after two bytes.
  const std::string bytes("\xff\xfe\0\xc3(", 5);
  for (uint8_t opcode : {kText, kBinary}) {
    const auto events = readAll(clientFrame(kFin | opcode, bytes));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, ReadEvent::Message);
    EXPECT_EQ(events[0].payload, bytes);
  }
}

// A fragmented message with a ping and a pong between its fragments, two
// messages in a row, then a close: the stream a test feeds in pieces.
std::string mixedStream() {
  // The first fragment carries the opcode without kFin, the middle one is a bare continuation, and
  // the last has both kFin and kContinuation. Control frames carry kFin even between fragments.
  return clientFrame(kText, "Hel") + clientFrame(kFin | kPing, "are you there") +
         clientFrame(kContinuation, "lo, ") + clientFrame(kFin | kPong, "ignored") +
         clientFrame(kFin | kContinuation, patterned(300)) + clientFrame(kFin | kBinary, "next") +
         clientFrame(kFin | kClose, closePayload(1000, "bye"));
}

// Seven frames give four events. The ping comes first although its message began earlier, since
// the message is complete only with its last fragment, and the pong yields no event. The joined
// text is "Hel" + "lo, " + the pattern.
void expectMixedStreamEvents(const std::vector<ReadEvent>& events) {
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].kind, ReadEvent::Ping);
  EXPECT_EQ(events[0].payload, "are you there");
  EXPECT_EQ(events[1].kind, ReadEvent::Message);
  EXPECT_EQ(events[1].payload, "Hello, " + patterned(300));
  EXPECT_EQ(events[2].kind, ReadEvent::Message);
  EXPECT_EQ(events[2].payload, "next");
  EXPECT_EQ(events[3].kind, ReadEvent::Close);
  EXPECT_TRUE(events[3].hasCode);
  EXPECT_EQ(events[3].code, 1000);
}

TEST(FrameReader, JoinsFragmentsAroundControlFrames) { expectMixedStreamEvents(readAll(mixedStream())); }

// A piece of one byte cuts inside each header, mask and payload, so the reader has to keep its
// state between feeds at every position.
TEST(FrameReader, SameEventsWhateverThePiecesOfInput) {
  for (size_t piece : {1u, 2u, 3u, 5u, 13u}) {
    // The checks are in a shared helper, so the trace is what names the piece size in a failure.
    SCOPED_TRACE(piece);
    expectMixedStreamEvents(readAll(mixedStream(), piece));
  }
}

TEST(FrameReader, LongMessageFedInSocketSizedPieces) {
  // The first frame takes 14 + 3145733 = 3145747 bytes, 19 more than 192 full pieces. The last
  // piece thus holds the end of one message and the whole 7-byte frame of the next.
  const std::string payload = patterned(3 * 1024 * 1024 + 5);
  const auto events = readAll(clientFrame(kFin | kBinary, payload) + clientFrame(kFin | kText, "x"), 16384);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].payload, payload);
  EXPECT_EQ(events[1].payload, "x");
}

// A close payload to send and what the event must report; code is expected to be 0 when the
// payload is empty.
struct CloseCase {
  std::string payload;
  bool hasCode;
  uint16_t code;
};

TEST(FrameReader, ReportsCloseWithOrWithoutCode) {
  // 1014, 3000 and 4999 lie at the edges of the accepted ranges; 1015, 2999 and 5000 are refused
  // in RejectsCloseCodesAPeerMayNotSend. The last reason is not valid UTF-8 and is still accepted.
  const CloseCase cases[] = {
      {"", false, 0},
      {closePayload(1000), true, 1000},
      {closePayload(1001, "going away"), true, 1001},
      {closePayload(1003), true, 1003},
      {closePayload(1007), true, 1007},
      {closePayload(1014), true, 1014},
      {closePayload(3000), true, 3000},
      {closePayload(4999, "\xff not checked"), true, 4999},
  };
  for (const CloseCase& c : cases) {
    const auto events = readAll(clientFrame(kFin | kClose, c.payload));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, ReadEvent::Close);
    EXPECT_EQ(events[0].hasCode, c.hasCode) << c.code;
    EXPECT_EQ(events[0].code, c.code);
  }
}

// The reason must equal the reader's text exactly; the name only labels a failure.
struct ErrorCase {
  const char* name;
  std::string bytes;
  const char* reason;
};

// Announces a length without supplying any payload, so a test can claim 2^63 bytes. The trailing
// "mask" serves as the four mask bytes.
std::string withLength64(uint8_t firstByte, uint64_t length) {
  std::string frame{static_cast<char>(firstByte), static_cast<char>(0x80 | 127)};
  for (int shift = 56; shift >= 0; shift -= 8) frame.push_back(static_cast<char>((length >> shift) & 0xFF));
  return frame + "mask";
}

TEST(FrameReader, ProtocolErrors) {
  // The lengths sit just past the limit of 125 for control frames: 126 for the ping, and 2 + 124 =
  // 126 for the close, whose code counts too.
  const ErrorCase cases[] = {
      {"unmasked", clientFrame(kFin | kText, "hello", false), "unmasked client frame"},
      {"rsv1", clientFrame(kFin | 0x40 | kText, "x"), "reserved bits set"},
      {"rsv2", clientFrame(kFin | 0x20 | kText, "x"), "reserved bits set"},
      {"rsv3", clientFrame(kFin | 0x10 | kText, "x"), "reserved bits set"},
      {"opcode 3", clientFrame(kFin | 0x3, "x"), "unknown opcode"},
      {"opcode 7", clientFrame(kFin | 0x7, "x"), "unknown opcode"},
      {"opcode 11", clientFrame(kFin | 0xB, "x"), "unknown opcode"},
      {"opcode 15", clientFrame(kFin | 0xF, "x"), "unknown opcode"},
      {"long ping", clientFrame(kFin | kPing, std::string(126, 'p')), "control frame too long"},
      {"long close", clientFrame(kFin | kClose, closePayload(1000, std::string(124, 'r'))),
       "control frame too long"},
      {"fragmented ping", clientFrame(kPing, "x"), "fragmented control frame"},
      {"fragmented close", clientFrame(kClose, ""), "fragmented control frame"},
      {"lone continuation", clientFrame(kFin | kContinuation, "x"), "continuation without a message"},
      {"continuation after a whole message",
       clientFrame(kFin | kText, "a") + clientFrame(kFin | kContinuation, "b"),
       "continuation without a message"},
      {"text inside fragments", clientFrame(kText, "a") + clientFrame(kFin | kText, "b"),
       "new message inside a fragmented one"},
      {"binary inside fragments", clientFrame(kBinary, "a") + clientFrame(kFin | kBinary, "b"),
       "new message inside a fragmented one"},
      {"64-bit length with top bit", withLength64(kFin | kBinary, uint64_t{1} << 63), "invalid frame length"},
      {"one-byte close", clientFrame(kFin | kClose, "\x03"), "close frame too short"},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.name);
    ws::FrameReader reader;
    reader.feed(c.bytes);
    std::vector<ReadEvent> events;
    // Ends only because next() answers NeedMore once the error has been reported; a reader that
    // repeated the error would keep this loop running.
    for (ReadEvent e = reader.next(); e.kind != ReadEvent::NeedMore; e = reader.next()) events.push_back(e);
    ASSERT_FALSE(events.empty());
    // The last event is checked, not the sole one: in "continuation after a whole message" the
    // message "a" is delivered before the error.
    const ReadEvent& last = events.back();
    EXPECT_EQ(last.kind, ReadEvent::ProtocolError);
    EXPECT_EQ(last.payload, c.reason);
    // The reason travels in a close frame next to the 2-byte code.
    EXPECT_LE(last.payload.size(), 123u);

    // Nothing is read after the error, however valid.
    reader.feed(clientFrame(kFin | kText, "after"));
    EXPECT_EQ(reader.next().kind, ReadEvent::NeedMore);
  }
}

TEST(FrameReader, RejectsCloseCodesAPeerMayNotSend) {
  for (int code : {0, 999, 1004, 1005, 1006, 1015, 1016, 1999, 2999, 5000, 65535}) {
    const auto events = readAll(clientFrame(kFin | kClose, closePayload(static_cast<uint16_t>(code))));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, ReadEvent::ProtocolError) << code;
    EXPECT_EQ(events[0].payload, "invalid close code");
  }
}

// Covers both ways a frame can follow a close: already in the buffer when the close is read, and
// fed afterwards.
TEST(FrameReader, NothingAfterClose) {
  ws::FrameReader reader;
  reader.feed(clientFrame(kFin | kClose, "") + clientFrame(kFin | kText, "late"));
  EXPECT_EQ(reader.next().kind, ReadEvent::Close);
  EXPECT_EQ(reader.next().kind, ReadEvent::NeedMore);
  reader.feed(clientFrame(kFin | kPing, "late"));
  EXPECT_EQ(reader.next().kind, ReadEvent::NeedMore);
}

TEST(FrameReader, ReportsErrorsBeforeTheRestOfTheFrameArrives) {
  // A client announcing a huge unmasked frame is refused at once, not after
  // its payload.
  ws::FrameReader reader;
  // The bytes are 82 7f: the mask bit is clear and the marker 127 promises eight length bytes that
  // have not arrived. The missing mask bit alone must be enough for the error.
  reader.feed(std::string{static_cast<char>(kFin | kBinary), 127});
  EXPECT_EQ(reader.next().kind, ReadEvent::ProtocolError);
}

// ---- Writers ----

std::string textFrameHeader(uint64_t payloadLength) {
  // The buffer is sized first because putFrameHeader writes through a bare pointer; the header
  // takes 2, 4 or 10 bytes depending on the length.
  std::string header(ws::frameHeaderSize(payloadLength), '\0');
  ws::putFrameHeader(header.data(), ws::kText, payloadLength);
  return header;
}

// Queues one text frame on the connection as the agent's messages are queued.
bool sendText(ws::Connection& connection, std::string_view payload) {
  return connection.send([&](std::string& queue) {
    ws::appendTextFrame(queue, payload.size(), [&](std::string& out) { out.append(payload); });
  });
}

TEST(FrameWriters, TextHeaderUsesShortestLength) {
  // Headers containing zero bytes are given with an explicit length, or they would be cut at the
  // first zero. The last length needs more than 32 bits, which checks the upper length bytes
  // without building a payload that big.
  const std::pair<size_t, std::string> cases[] = {
      {0, std::string("\x81\x00", 2)},
      {125, "\x81\x7d"},
      {126, std::string("\x81\x7e\x00\x7e", 4)},
      {65535, "\x81\x7e\xff\xff"},
      {65536, std::string("\x81\x7f\x00\x00\x00\x00\x00\x01\x00\x00", 10)},
      {size_t{0x123456789}, std::string("\x81\x7f\x00\x00\x00\x01\x23\x45\x67\x89", 10)},
  };
  for (const auto& [length, header] : cases) EXPECT_EQ(textFrameHeader(length), header) << length;
}

TEST(FrameWriters, ControlFrames) {
  // The literal is split because a, b and c are hex digits and would otherwise be read as part of
  // the \x03 escape.
  EXPECT_EQ(ws::pongFrame("abc"),
            "\x8a\x03"
            "abc");
  EXPECT_EQ(ws::pongFrame(""), std::string("\x8a\x00", 2));
  // Without a code the reason is dropped as well, leaving an empty payload.
  EXPECT_EQ(ws::closeFrame(false, 1000, "ignored"), std::string("\x88\x00", 2));
  EXPECT_EQ(ws::closeFrame(true, 1000, ""), "\x88\x02\x03\xe8");
  // The length byte 0x10 is 16: two bytes of code (1002 is 0x03ea) and 14 of reason.
  EXPECT_EQ(ws::closeFrame(true, 1002, "unknown opcode"),
            "\x88\x10\x03\xea"
            "unknown opcode");
  // A control frame never exceeds 125 bytes of payload.
  const std::string longClose = ws::closeFrame(true, 1002, std::string(200, 'r'));
  // Two header bytes and a full payload: the 200-byte reason is cut to 123, as the code takes the
  // other two.
  EXPECT_EQ(longClose.size(), 2u + 125u);
  EXPECT_EQ(static_cast<uint8_t>(longClose[1]), 125);
}

// ---- Connection ----

// What a fake socket was given to read and what was written to it.
struct Wire {
  // Guards the fields below during socket calls, which may come from several threads at once.
  std::mutex mu;
  std::string input;
  size_t readPos = 0;
  size_t readPiece = 7;  // small reads make the reader assemble frames
  std::string written;
  bool shutDown = false;
};

// The connection takes the socket over, so the test keeps its own reference to the Wire to see
// what was written.
class FakeSocket : public platform::Socket {
 public:
  explicit FakeSocket(std::shared_ptr<Wire> wire) : wire_(std::move(wire)) {}

  size_t read(char* buf, size_t size) override {
    std::lock_guard<std::mutex> lock(wire_->mu);
    if (wire_->shutDown) return 0;
    // Once the input is used up the count is 0, which the connection takes as the end of the
    // stream. An input of 20 bytes is read as 7, 7, 6 and then 0.
    const size_t count = std::min({size, wire_->readPiece, wire_->input.size() - wire_->readPos});
    wire_->input.copy(buf, count, wire_->readPos);
    wire_->readPos += count;
    return count;
  }

  platform::Written write(std::string_view data, std::chrono::milliseconds) override {
    // Tests whether the optional holds a value, not the value itself, so an empty write that
    // returns 0 still counts as All.
    return writeNow(data) ? platform::Written::All : platform::Written::Failed;
  }

  std::optional<size_t> writeNow(std::string_view data) override {
    {
      // The inner scope releases the lock before the yield below; holding it there would keep the
      // other writers out.
      std::lock_guard<std::mutex> lock(wire_->mu);
      if (wire_->shutDown) return std::nullopt;
      wire_->written.append(data);
    }
    // Gives other writers a chance to slip in between two writes of one frame.
    std::this_thread::yield();
    return data.size();
  }

  void shutdown() override {
    std::lock_guard<std::mutex> lock(wire_->mu);
    wire_->shutDown = true;
  }

 private:
  std::shared_ptr<Wire> wire_;
};

// The wire must be declared before the connection, since members are initialised in order and the
// socket is built from it.
struct ConnectionTest : ::testing::Test {
  std::shared_ptr<Wire> wire = std::make_shared<Wire>();
  ws::Connection connection{std::make_unique<FakeSocket>(wire)};
};

TEST_F(ConnectionTest, AnswersPingAndDeliversMessages) {
  wire->input = clientFrame(kFin | kPing, "hi") + clientFrame(kFin | kText, "first") +
                clientFrame(kText, "sec") + clientFrame(kFin | kContinuation, "ond");
  std::string message;
  ASSERT_TRUE(connection.readMessage(message));
  EXPECT_EQ(message, "first");
  // The pong is already on the wire when readMessage returns the message behind the ping.
  EXPECT_EQ(wire->written, "\x8a\x02hi");
  ASSERT_TRUE(connection.readMessage(message));
  EXPECT_EQ(message, "second");
  EXPECT_FALSE(connection.readMessage(message));  // end of stream
}

TEST_F(ConnectionTest, EchoesCloseCodeWithoutReason) {
  wire->input = clientFrame(kFin | kClose, closePayload(4001, "bye now")) + clientFrame(kFin | kText, "x");
  std::string message;
  EXPECT_FALSE(connection.readMessage(message));
  // 4001 is 0x0fa1. The code goes back without "bye now", and the text frame after the close is
  // not delivered.
  EXPECT_EQ(wire->written, "\x88\x02\x0f\xa1");
}

TEST_F(ConnectionTest, EchoesEmptyClose) {
  wire->input = clientFrame(kFin | kClose, "");
  std::string message;
  EXPECT_FALSE(connection.readMessage(message));
  EXPECT_EQ(wire->written, std::string("\x88\x00", 2));
}

TEST_F(ConnectionTest, AnswersProtocolErrorWith1002) {
  wire->input = clientFrame(kFin | kText, "plain", false);
  std::string message;
  EXPECT_FALSE(connection.readMessage(message));
  // The reader's error text becomes the reason of the close frame.
  EXPECT_EQ(wire->written, ws::closeFrame(true, 1002, "unmasked client frame"));
}

TEST_F(ConnectionTest, WritesTextFramesUntilClosed) {
  const std::string big = patterned(70000);
  EXPECT_TRUE(sendText(connection, "hello"));
  EXPECT_TRUE(sendText(connection, big));
  const std::string expected = "\x81\x05hello" + textFrameHeader(big.size()) + big;
  EXPECT_EQ(wire->written, expected);

  connection.close();
  EXPECT_TRUE(wire->shutDown);
  EXPECT_FALSE(sendText(connection, "late"));
  std::string message;
  EXPECT_FALSE(connection.readMessage(message));
  // Unchanged output shows that the refused send wrote nothing, and that close() itself adds no
  // close frame.
  EXPECT_EQ(wire->written, expected);
}

// Splits what the agent wrote into the payloads of its (unmasked) frames;
// fails the test on a frame that does not parse.
std::vector<std::string> serverPayloads(std::string_view bytes) {
  std::vector<std::string> payloads;
  size_t pos = 0;
  while (pos < bytes.size()) {
    // EXPECT, because the ASSERT macros need a function returning void. 0x81 is a final text
    // frame, the only kind the senders of this test produce.
    EXPECT_EQ(static_cast<uint8_t>(bytes[pos]), 0x81);
    const uint8_t length7 = static_cast<uint8_t>(bytes[pos + 1]) & 0x7f;
    // A 7-bit value of 126 or 127 is a marker, so the real length is rebuilt from the bytes after
    // it. For 70000 they are 00 00 00 00 00 01 11 70.
    const size_t lengthBytes = length7 == 126 ? 2 : length7 == 127 ? 8 : 0;
    uint64_t length = length7;
    if (lengthBytes > 0) {
      length = 0;
      for (size_t i = 0; i < lengthBytes; ++i)
        length = (length << 8) | static_cast<uint8_t>(bytes[pos + 2 + i]);
    }
    pos += 2 + lengthBytes;
    if (pos + length > bytes.size()) {
      ADD_FAILURE() << "truncated frame";
      break;
    }
    payloads.emplace_back(bytes.substr(pos, static_cast<size_t>(length)));
    pos += static_cast<size_t>(length);
  }
  return payloads;
}

TEST_F(ConnectionTest, ConcurrentWritersNeverInterleaveFrames) {
  constexpr int kThreads = 4, kMessagesEach = 30;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([this, t] {
      for (int i = 0; i < kMessagesEach; ++i) {
        // Every third message needs the longest header.
        const size_t size = i % 3 == 0 ? 70000 : 100;
        // Each thread sends one letter of its own, so bytes from two threads in one payload can be
        // told apart.
        sendText(connection, std::string(size, static_cast<char>('a' + t)));
      }
    });
  }
  // All senders must be done before wire->written is parsed, as it is read there without the lock.
  for (std::thread& w : writers) w.join();

  const std::vector<std::string> payloads = serverPayloads(wire->written);
  ASSERT_EQ(payloads.size(), size_t{kThreads * kMessagesEach});
  for (const std::string& p : payloads) {
    // Finds the first byte that differs from the front one; npos means the whole payload came from
    // one thread. Payloads here are at least 100 bytes, so front() is valid.
    EXPECT_EQ(p.find_first_not_of(p.front()), std::string::npos) << "mixed frame";
  }
}

// ---- A page that stops reading ----

// The page's side of a connection whose page has stopped reading: every
// write waits (and nothing goes at once) until it reads again; its
// requests still arrive, and a read waits for the shutdown once they are
// all taken.
struct StalledPage {
  std::mutex mu;
  // Readers, writers and the test all wait on this one variable for different conditions, hence
  // notify_all: waking a single waiter could pick one whose condition still fails.
  std::condition_variable changed;
  std::string input;
  size_t readPos = 0;
  bool reading = false;
  bool shutDown = false;
  // Counts the write() calls now blocked, so a test can wait for that state instead of sleeping.
  int writesWaiting = 0;
  std::string written;

  void waitForAWriteWaiting() {
    std::unique_lock<std::mutex> lock(mu);
    changed.wait(lock, [this] { return writesWaiting > 0; });
  }
  void readAgain() {
    std::lock_guard<std::mutex> lock(mu);
    reading = true;
    changed.notify_all();
  }
  // Returns everything written, not just the first size bytes, so surplus output already there
  // fails the comparison too.
  std::string waitForWritten(size_t size) {
    std::unique_lock<std::mutex> lock(mu);
    changed.wait(lock, [&] { return written.size() >= size; });
    return written;
  }
};

class StalledPageSocket : public platform::Socket {
 public:
  explicit StalledPageSocket(std::shared_ptr<StalledPage> page) : page_(std::move(page)) {}

  size_t read(char* buf, size_t size) override {
    std::unique_lock<std::mutex> lock(page_->mu);
    page_->changed.wait(lock, [&] { return page_->shutDown || page_->readPos < page_->input.size(); });
    // Shutdown wins over input still unread, so a closed connection gets no further requests.
    if (page_->shutDown) return 0;
    const size_t count = std::min(size, page_->input.size() - page_->readPos);
    page_->input.copy(buf, count, page_->readPos);
    page_->readPos += count;
    return count;
  }

  // Ignores the timeout: the write stays blocked until the page reads or the socket is shut down,
  // which keeps the tests independent of timing.
  platform::Written write(std::string_view data, std::chrono::milliseconds) override {
    std::unique_lock<std::mutex> lock(page_->mu);
    // Raised and announced before the wait, so waitForAWriteWaiting wakes while this write is
    // still blocked. The wait releases the mutex, letting reads and other calls proceed meanwhile.
    ++page_->writesWaiting;
    page_->changed.notify_all();
    page_->changed.wait(lock, [&] { return page_->reading || page_->shutDown; });
    --page_->writesWaiting;
    if (page_->shutDown) return platform::Written::Failed;
    page_->written.append(data);
    page_->changed.notify_all();
    return platform::Written::All;
  }

  std::optional<size_t> writeNow(std::string_view data) override {
    std::lock_guard<std::mutex> lock(page_->mu);
    if (page_->shutDown) return std::nullopt;
    // Zero means that nothing fits right now, while nullopt above means that the connection is
    // gone.
    if (!page_->reading) return size_t{0};
    page_->written.append(data);
    page_->changed.notify_all();
    return data.size();
  }

  void shutdown() override {
    std::lock_guard<std::mutex> lock(page_->mu);
    page_->shutDown = true;
    // Wakes a blocked read or write, which then sees shutDown and gives up; without this it would
    // sleep on.
    page_->changed.notify_all();
  }

 private:
  std::shared_ptr<StalledPage> page_;
};

std::string textFrame(std::string_view payload) {
  return textFrameHeader(payload.size()) + std::string(payload);
}

// A run's write is stuck on the page and another run's line waits behind
// it; the loop still reads the page's requests (the stop comes through)
// and its replies return at once. When the page reads again, the frame in
// flight finishes first, the pongs go next, ahead of the waiting line, and
// the loop's other reply keeps its place behind that line.
TEST(ConnectionOnAStalledPage, TheLoopNeverWaitsAndPongsOvertakeOutput) {
  auto page = std::make_shared<StalledPage>();
  page->input = clientFrame(kFin | kPing, "p") + clientFrame(kFin | kText, "stop");
  ws::Connection connection(std::make_unique<StalledPageSocket>(page));

  // Needs its own thread, since this send is stuck in the page's write until readAgain.
  std::thread firstRun([&] { EXPECT_TRUE(sendText(connection, "line 1")); });
  page->waitForAWriteWaiting();
  // Joined at once, while the page is still stalled: the second sender must only queue its line
  // and return, or the test would hang here.
  std::thread([&] { EXPECT_TRUE(sendText(connection, "line 2")); }).join();

  std::string message;
  // Passing over the ping queues its pong, and that must not wait for the blocked write either.
  ASSERT_TRUE(connection.readMessage(message));
  EXPECT_EQ(message, "stop");
  auto reply = [&](std::string_view payload, ws::Sender sender) {
    return connection.send(
        [&](std::string& queue) {
          ws::appendTextFrame(queue, payload.size(), [&](std::string& out) { out.append(payload); });
        },
        sender);
  };
  EXPECT_TRUE(reply("compile_start", ws::Sender::Loop));
  EXPECT_TRUE(reply("pong", ws::Sender::LoopAhead));

  page->readAgain();
  firstRun.join();
  const std::string expected = textFrame("line 1") + "\x8a\x01p" + textFrame("pong") + textFrame("line 2") +
                               textFrame("compile_start");
  EXPECT_EQ(page->waitForWritten(expected.size()), expected);
  connection.close();
}

// With no run writing, a reply the page has no room for is left to a
// writer of the connection's own: the loop returns at once, and the reply
// arrives once the page reads again.
TEST(ConnectionOnAStalledPage, AReplyThePageHasNoRoomForIsWrittenLater) {
  auto page = std::make_shared<StalledPage>();
  ws::Connection connection(std::make_unique<StalledPageSocket>(page));
  EXPECT_TRUE(connection.send(
      [](std::string& queue) { ws::appendTextFrame(queue, 4, [](std::string& out) { out.append("pong"); }); },
      ws::Sender::LoopAhead));
  // send has already returned on this thread, so the write now blocked must be running on another
  // one.
  page->waitForAWriteWaiting();
  page->readAgain();
  // Six bytes are the 2-byte header and the four of "pong".
  EXPECT_EQ(page->waitForWritten(6), textFrame("pong"));
  connection.close();
}

}  // namespace
