#include "text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(TextTest, HexDigitsRoundTripInBothCases) {
  for (int value = 0; value < 16; ++value) {
    EXPECT_EQ(text::hexValue(text::kLowerHexDigits[value]), value);
    EXPECT_EQ(text::hexValue(text::kUpperHexDigits[value]), value);
  }
  for (char c : {'g', 'G', '/', ':', '@', '`', ' ', '\0', '\xff'}) {
    EXPECT_EQ(text::hexValue(c), -1) << static_cast<int>(c);
  }
}

TEST(TextTest, CaseFoldingTouchesOnlyAsciiLetters) {
  EXPECT_TRUE(text::equalsIgnoringAsciiCase("Sec-WebSocket-Key", "sec-websocket-KEY"));
  EXPECT_TRUE(text::equalsIgnoringAsciiCase("", ""));
  EXPECT_FALSE(text::equalsIgnoringAsciiCase("type", "types"));
  // '@' and '`' sit next to 'A' and 'a', '[' and '{' next to 'Z' and 'z'.
  EXPECT_FALSE(text::equalsIgnoringAsciiCase("@[", "`{"));
  // Latin-1 and UTF-8 letters never fold: 'É' (C3 89) is not 'é' (C3 A9).
  EXPECT_FALSE(text::equalsIgnoringAsciiCase("\xC3\x89", "\xC3\xA9"));
  EXPECT_FALSE(text::equalsIgnoringAsciiCase("\xC9", "\xE9"));

  EXPECT_EQ(text::lowerAscii(".EXE;.Cmd;.파로@Z["), ".exe;.cmd;.파로@z[");
  static_assert(text::equalsIgnoringAsciiCase("CODE", "code"), "usable at compile time");
}

// The lead byte table against the definition of well-formed UTF-8: which
// bytes start a sequence, how long, and what second byte each allows.
TEST(TextTest, Utf8LeadsFollowTheWellFormedRanges) {
  struct Expected {
    int first, last;
    unsigned char length, secondLow, secondHigh;
  };
  // clang-format off
  const Expected ranges[] = {
      {0x00, 0x7F, 0, 0x80, 0xBF},  // ASCII stands alone
      {0x80, 0xC1, 0, 0x80, 0xBF},  // continuation bytes, overlong 2-byte leads
      {0xC2, 0xDF, 2, 0x80, 0xBF},
      {0xE0, 0xE0, 3, 0xA0, 0xBF},  // no overlong 3-byte forms
      {0xE1, 0xEC, 3, 0x80, 0xBF},
      {0xED, 0xED, 3, 0x80, 0x9F},  // no surrogates
      {0xEE, 0xEF, 3, 0x80, 0xBF},
      {0xF0, 0xF0, 4, 0x90, 0xBF},  // no overlong 4-byte forms
      {0xF1, 0xF3, 4, 0x80, 0xBF},
      {0xF4, 0xF4, 4, 0x80, 0x8F},  // nothing above U+10FFFF
      {0xF5, 0xFF, 0, 0x80, 0xBF},
  };
  // clang-format on
  for (const Expected& range : ranges) {
    for (int b = range.first; b <= range.last; ++b) {
      const text::Utf8Lead& lead = text::kUtf8Leads[static_cast<size_t>(b)];
      EXPECT_EQ(lead.length, range.length) << std::hex << b;
      EXPECT_EQ(lead.secondLow, range.secondLow) << std::hex << b;
      EXPECT_EQ(lead.secondHigh, range.secondHigh) << std::hex << b;
      EXPECT_EQ(text::isUtf8Continuation(static_cast<unsigned char>(b)), b >= 0x80 && b <= 0xBF)
          << std::hex << b;
    }
  }
}

TEST(TextTest, SplitsWordsAtSpaces) {
  using Words = std::vector<std::string_view>;
  EXPECT_EQ(text::splitWords(""), Words{});
  EXPECT_EQ(text::splitWords("   "), Words{});
  EXPECT_EQ(text::splitWords("batch"), Words{"batch"});
  EXPECT_EQ(text::splitWords(" batch  stdin "), (Words{"batch", "stdin"}));
}

}  // namespace
