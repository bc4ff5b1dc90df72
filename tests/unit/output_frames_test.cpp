// The frames the agent queues for its messages: written in place, with the
// header sized after the fact, they must be byte for byte what encoding the
// message and putting a header before it gives.
#include <gtest/gtest.h>

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "protocol.hpp"
#include "websocket_frames.hpp"

namespace {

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
TEST(OutputFrames, EveryAsciiByteEscapesInBlocksAsAlone) {
  for (int b = 0; b < 0x80; ++b) {
    const char c = static_cast<char>(b);
    std::string alone;
    appendJsonString(alone, std::string_view(&c, 1));
    const std::string escaped = alone.substr(1, alone.size() - 2);
    for (size_t position : {0u, 5u, 15u, 16u, 31u, 32u, 40u}) {
      std::string text(48, 'x');
      text[position] = c;
      std::string expected =
          "\"" + std::string(position, 'x') + escaped + std::string(47 - position, 'x') + "\"";
      std::string out;
      appendJsonString(out, text);
      EXPECT_EQ(out, expected) << "byte " << b << " at " << position;
    }
  }
}

}  // namespace
