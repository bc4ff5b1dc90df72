#include "line_splitter.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Feeds the chunks in order, then ends the stream.
std::vector<std::string> split(const std::vector<std::string>& chunks) {
  std::vector<std::string> lines;
  LineSplitter splitter;
  LineBatch batch;
  // Each chunk is a copy that goes once fed, as a read buffer is reused: a
  // line must not be read from it after the next feed.
  for (const std::string& chunk : chunks) {
    const std::string read = chunk;
    splitter.feed(read, batch);
    for (std::string_view line : batch.lines()) lines.emplace_back(line);
  }
  splitter.finish(batch);
  for (std::string_view line : batch.lines()) lines.emplace_back(line);
  return lines;
}

using Lines = std::vector<std::string>;

TEST(LineSplitter, LineEnds) {
  struct Case {
    Lines chunks;
    Lines lines;
  };
  const std::vector<Case> cases = {
      {{"a\nb\n"}, {"a", "b"}},
      {{"a\r\nb\r\n"}, {"a", "b"}},
      {{"\n\r\n"}, {"", ""}},
      {{"x"}, {"x"}},
      {{"x\r"}, {"x"}},
      {{"x\n\r"}, {"x", ""}},
      {{"\r"}, {""}},
      {{""}, {}},
      {{"a\r\r\n"}, {"a\r"}},
      {{"a\rb\n"}, {"a\rb"}},
      {{"par", "tial\nsec", "ond"}, {"partial", "second"}},
      {{"a\r", "\nb"}, {"a", "b"}},
      {{"a", "\r", "\n", "\n"}, {"a", ""}},
  };
  for (const Case& c : cases) EXPECT_EQ(split(c.chunks), c.lines) << testing::PrintToString(c.chunks);
}

TEST(LineSplitter, LineOfTheLimitIsOneMessageInAnyChunking) {
  const std::string line(kMaxLineBytes, 'a');
  EXPECT_EQ(split({line + "\n"}), Lines{line});
  EXPECT_EQ(split({line + "\r\n"}), Lines{line});
  EXPECT_EQ(split({line, "\r", "\n"}), Lines{line});
  EXPECT_EQ(split({line.substr(0, 100), line.substr(100), "\n"}), Lines{line});
  EXPECT_EQ(split({line + "\r"}), Lines{line});
}

TEST(LineSplitter, LongerLinesComeInPiecesWhateverTheChunking) {
  const std::string line(70000, 'b');
  const Lines expected = {std::string(kMaxLineBytes, 'b'), std::string(70000 - kMaxLineBytes, 'b')};
  EXPECT_EQ(split({line + "\n"}), expected);
  EXPECT_EQ(split({line}), expected);
  EXPECT_EQ(split({line.substr(0, 40000), line.substr(40000), "\n"}), expected);
  // One byte over, ended by CR LF: the carriage return is not part of the content.
  const std::string over(kMaxLineBytes + 1, 'c');
  EXPECT_EQ(split({over + "\r\n"}), (Lines{std::string(kMaxLineBytes, 'c'), "c"}));
  EXPECT_EQ(split({std::string(3 * kMaxLineBytes, 'd')}), Lines(3, std::string(kMaxLineBytes, 'd')));
  // One read that ends a line begun earlier and then begins one too long
  // for a message: both lie in the batch's own storage at once.
  EXPECT_EQ(split({"ear", "ly\n" + std::string(kMaxLineBytes + 5, 'e')}),
            (Lines{"early", std::string(kMaxLineBytes, 'e'), std::string(5, 'e')}));
}

TEST(LineSplitter, PiecesNeverSplitAUtf8Character) {
  // 'x' then three-byte letters: the limit falls inside a letter.
  std::string line = "x";
  for (int i = 0; i < 30000; ++i) line += "가";
  for (const Lines& chunks : {Lines{line + "\n"}, Lines{line.substr(0, 65534), line.substr(65534)}}) {
    Lines pieces = split(chunks);
    ASSERT_EQ(pieces.size(), 2u);
    EXPECT_EQ(pieces[0].size(), 65533u);
    EXPECT_EQ(pieces[0] + pieces[1], line);
  }
  // Invalid bytes carry no character to protect: the cut stays at the limit.
  std::string junk(kMaxLineBytes + 10, '\xe0');
  EXPECT_EQ(split({junk})[0].size(), kMaxLineBytes);
}

}  // namespace
