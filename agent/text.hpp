#pragma once
// Byte-level text rules that several parts of the agent share: hex digits,
// ASCII case folding and the shape of UTF-8 sequences. Header names, URL
// schemes, JSON keys and /proc tables are compared byte by byte, so nothing
// here depends on a locale. The JSON codec uses these on every byte it
// escapes or decodes, so they stay constexpr tables and inline functions.
#include <algorithm>
#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace text {

inline constexpr char kLowerHexDigits[] = "0123456789abcdef";
inline constexpr char kUpperHexDigits[] = "0123456789ABCDEF";

// The value of one hex digit of either case, or -1 for any other byte.
constexpr int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr char toLowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Whether a and b are the same once ASCII letters are folded; every other
// byte, non-ASCII letters included, must match exactly.
constexpr bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (toLowerAscii(a[i]) != toLowerAscii(b[i])) return false;
  }
  return true;
}

// s with its ASCII letters lowered and every other byte kept.
inline std::string lowerAscii(std::string s) {
  for (char& c : s) c = toLowerAscii(c);
  return s;
}

// What a UTF-8 lead byte allows: the length of its sequence (0: ASCII, a
// continuation byte or a byte that never starts a well-formed sequence) and
// the range of the second byte, which rules out overlong forms, encoded
// surrogates and code points above U+10FFFF.
struct Utf8Lead {
  unsigned char length;
  unsigned char secondLow;
  unsigned char secondHigh;
};

inline constexpr std::array<Utf8Lead, 256> kUtf8Leads = [] {
  std::array<Utf8Lead, 256> leads{};
  // Set in full here rather than through default member initializers, which
  // GCC 12 leaves unapplied when it builds this array at compile time.
  for (size_t b = 0; b < 256; ++b) leads[b] = Utf8Lead{0, 0x80, 0xBF};
  for (size_t b = 0xC2; b <= 0xDF; ++b) leads[b].length = 2;
  for (size_t b = 0xE0; b <= 0xEF; ++b) leads[b].length = 3;
  for (size_t b = 0xF0; b <= 0xF4; ++b) leads[b].length = 4;
  leads[0xE0].secondLow = 0xA0;
  leads[0xED].secondHigh = 0x9F;
  leads[0xF0].secondLow = 0x90;
  leads[0xF4].secondHigh = 0x8F;
  return leads;
}();

constexpr bool isUtf8Continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// The words of s, separated by one or more spaces; no empty words.
inline std::vector<std::string_view> splitWords(std::string_view s) {
  std::vector<std::string_view> words;
  size_t pos = 0;
  while (pos < s.size()) {
    const size_t end = std::min(s.find(' ', pos), s.size());
    if (end > pos) words.push_back(s.substr(pos, end - pos));
    pos = end + 1;
  }
  return words;
}

}  // namespace text
