// The frame reader and the frame writers: every length encoding, fragments
// around control frames, input in any pieces, protocol errors; headers of
// the shortest length, control frames, and the frames the agent queues for
// its messages, written in place with the header sized after the fact, byte
// for byte what encoding the message and putting a header before it gives.
#include "websocket_frames.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client_frames.hpp"
#include "protocol.hpp"

namespace {

using namespace client_frames;
using ws::ReadEvent;

// Feeds bytes in pieces of the given size and collects every event.
std::vector<ReadEvent> readAll(std::string_view bytes, size_t piece = SIZE_MAX) {
  ws::FrameReader reader;
  std::vector<ReadEvent> events;
  auto drain = [&] {
    for (ReadEvent e = reader.next(); e.kind != ReadEvent::NeedMore; e = reader.next()) {
      events.push_back(std::move(e));
    }
  };
  for (size_t i = 0; i < bytes.size(); i += piece) {
    reader.feed(bytes.substr(i, piece));
    drain();
  }
  drain();
  return events;
}

TEST(FrameReader, ReadsMessagesOfEveryLengthEncoding) {
  // Around the 7-bit, 16-bit and 64-bit boundaries, and lengths that are not
  // multiples of the 8-byte unmasking step.
  for (size_t size : {0u, 1u, 7u, 9u, 125u, 126u, 127u, 65535u, 65536u, 65536u + 13u}) {
    const std::string payload = patterned(size);
    const auto events = readAll(clientFrame(kFin | kText, payload));
    ASSERT_EQ(events.size(), 1u) << size;
    EXPECT_EQ(events[0].kind, ReadEvent::Message) << size;
    EXPECT_EQ(events[0].payload, payload) << size;
  }
}

TEST(FrameReader, PassesBinaryAndInvalidUtf8Through) {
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
  return clientFrame(kText, "Hel") + clientFrame(kFin | kPing, "are you there") +
         clientFrame(kContinuation, "lo, ") + clientFrame(kFin | kPong, "ignored") +
         clientFrame(kFin | kContinuation, patterned(300)) + clientFrame(kFin | kBinary, "next") +
         clientFrame(kFin | kClose, closePayload(1000, "bye"));
}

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

TEST(FrameReader, SameEventsWhateverThePiecesOfInput) {
  for (size_t piece : {1u, 2u, 3u, 5u, 13u}) {
    SCOPED_TRACE(piece);
    expectMixedStreamEvents(readAll(mixedStream(), piece));
  }
}

TEST(FrameReader, LongMessageFedInSocketSizedPieces) {
  const std::string payload = patterned(3 * 1024 * 1024 + 5);
  const auto events = readAll(clientFrame(kFin | kBinary, payload) + clientFrame(kFin | kText, "x"), 16384);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].payload, payload);
  EXPECT_EQ(events[1].payload, "x");
}

struct CloseCase {
  std::string payload;
  bool hasCode;
  uint16_t code;
};

TEST(FrameReader, ReportsCloseWithOrWithoutCode) {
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

struct ErrorCase {
  const char* name;
  std::string bytes;
  const char* reason;
};

std::string withLength64(uint8_t firstByte, uint64_t length) {
  std::string frame{static_cast<char>(firstByte), static_cast<char>(0x80 | 127)};
  for (int shift = 56; shift >= 0; shift -= 8) frame.push_back(static_cast<char>((length >> shift) & 0xFF));
  return frame + "mask";
}

TEST(FrameReader, ProtocolErrors) {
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
    for (ReadEvent e = reader.next(); e.kind != ReadEvent::NeedMore; e = reader.next()) events.push_back(e);
    ASSERT_FALSE(events.empty());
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
  reader.feed(std::string{static_cast<char>(kFin | kBinary), 127});
  EXPECT_EQ(reader.next().kind, ReadEvent::ProtocolError);
}

// ---- Writers ----

std::string textFrameHeader(uint64_t payloadLength) {
  std::string header(ws::frameHeaderSize(payloadLength), '\0');
  ws::putFrameHeader(header.data(), ws::kText, payloadLength);
  return header;
}

TEST(FrameWriters, TextHeaderUsesShortestLength) {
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
  EXPECT_EQ(ws::pongFrame("abc"),
            "\x8a\x03"
            "abc");
  EXPECT_EQ(ws::pongFrame(""), std::string("\x8a\x00", 2));
  EXPECT_EQ(ws::closeFrame(false, 1000, "ignored"), std::string("\x88\x00", 2));
  EXPECT_EQ(ws::closeFrame(true, 1000, ""), "\x88\x02\x03\xe8");
  EXPECT_EQ(ws::closeFrame(true, 1002, "unknown opcode"),
            "\x88\x10\x03\xea"
            "unknown opcode");
  // A control frame never exceeds 125 bytes of payload.
  const std::string longClose = ws::closeFrame(true, 1002, std::string(200, 'r'));
  EXPECT_EQ(longClose.size(), 2u + 125u);
  EXPECT_EQ(static_cast<uint8_t>(longClose[1]), 125);
}

// ---- Frames of the agent's messages ----

std::string expectedFrame(const OutMessage& msg) {
  const std::string payload = encode(msg);
  std::string header(ws::frameHeaderSize(payload.size()), '\0');
  ws::putFrameHeader(header.data(), ws::kText, payload.size());
  return header + payload;
}

// Lines whose escapes leave the header size as guessed and lines whose
// escapes push it past 125 or 65535 bytes, plus what needs escaping.
std::vector<std::string> trickyLines() {
  return {
      "",
      "plain",
      "a<b&c \"quoted\" back\\slash\ttab",
      std::string("\x1b[0m bell\x07 nul") + std::string(1, '\0'),
      "\xff invalid \xc3 cut",
      "한국어 텍스트",
      "\xe2\x80\xa8 separators \xe2\x80\xa9",
      std::string(95, 'x'),     // just fits two-byte header with its envelope
      std::string(96, 'x'),     // just does not
      std::string(20, '<'),     // guessed short, escapes make it long
      std::string(65000, 'y'),  // guessed and really 16-bit length
      std::string(12000, '&'),  // guessed 16-bit, escapes make it 64-bit
      std::string(70000, 'z'),  // 64-bit length
  };
}

TEST(OutputFrames, LineFramesMatchEncodedMessages) {
  for (const char* type : {"stdout", "stderr"}) {
    const OutputLineEncoder encoder(type);
    std::string queue = "already queued";
    std::string expected = queue;
    for (const std::string& line : trickyLines()) {
      ws::appendTextFrame(queue, encoder.expectedSize(line),
                          [&](std::string& out) { encoder.append(out, line); });
      expected += expectedFrame(OutMessage{.Type = type, .Data = line + "\n"});
    }
    EXPECT_EQ(queue, expected) << type;
  }
}

// A batch's data is the concatenation of the datas its lines would have had
// one per message, escapes included: every line ends with a line feed, so
// no escape or cut character spans two lines.
TEST(OutputFrames, BatchFrameCarriesTheLinesOfTheUnbatchedMessages) {
  const std::vector<std::string> lines = trickyLines();
  const std::vector<std::string_view> views(lines.begin(), lines.end());
  for (const char* type : {"stdout", "stderr"}) {
    const OutputLineEncoder encoder(type);
    std::string data;
    for (const std::string& line : lines) data += line + "\n";
    for (size_t count : {size_t{1}, size_t{3}, views.size()}) {
      const std::span<const std::string_view> batch(views.data(), count);
      std::string joined;
      for (const std::string_view line : batch) joined += std::string(line) + "\n";
      std::string queue;
      ws::appendTextFrame(queue, encoder.expectedBatchSize(batch),
                          [&](std::string& out) { encoder.appendBatch(out, batch); });
      EXPECT_EQ(queue, expectedFrame(OutMessage{.Type = type, .Data = joined})) << type << " " << count;
    }
  }
}

// A batch holds at most 64 KiB of program output, line feeds counted; a
// piece of that size goes alone, and so does one over it.
TEST(OutputFrames, BatchesAreCappedAt64KiBOfOutput) {
  struct Case {
    std::vector<size_t> lineSizes;
    size_t inFirstBatch;
  };
  const std::vector<Case> cases = {
      {{1}, 1},
      {{0, 0, 0}, 3},
      {{32767, 32767, 1}, 2},  // 65536 with their line feeds: just fits
      {{32768, 32767}, 1},     // one byte over
      {{65535, 0}, 1},         // the largest piece of a long line, alone
      {{70000, 0}, 1},         // never fewer than one
      {std::vector<size_t>(70000, 0), 65536},
  };
  for (const Case& c : cases) {
    std::vector<std::string> lines;
    for (size_t size : c.lineSizes) lines.emplace_back(size, 'x');
    const std::vector<std::string_view> views(lines.begin(), lines.end());
    EXPECT_EQ(linesInNextBatch(views), c.inFirstBatch) << c.lineSizes.size() << " lines";
  }
}

TEST(OutputFrames, MessageFramesMatchEncodedMessages) {
  const std::vector<OutMessage> messages = {
      {.Type = "pong"},
      {.Type = "run_exit", .Code = -1},
      {.Type = "run_exit", .Code = 3221225477},
      {.Type = "compile_error", .Errors = std::string(300, '<')},
      {.Type = "compile_success", .Data = "컴파일 성공 (0.01초)", .ExePath = "C:\\Users\\x\\playground.exe"},
      {.Type = "stderr", .Data = std::string(70000, 'e')},
  };
  for (const OutMessage& msg : messages) {
    // Sized by a wrong guess, and by the estimate the agent uses.
    for (const size_t guess : {size_t{0}, expectedEncodedSize(msg)}) {
      std::string queue;
      ws::appendTextFrame(queue, guess, [&](std::string& out) { appendEncoded(out, msg); });
      EXPECT_EQ(queue, expectedFrame(msg)) << msg.Type;
    }
  }
}

// The escaper tests 32 and 16 bytes at a time; each ASCII byte must come
// out of those block tests exactly as it does alone, at every position.

}  // namespace
