#pragma once
// A plain, table-free UTF-8 reader for the fuzz targets' checks: written
// apart from the agent's fast one so that the two can catch each other out.
#include <cstddef>
#include <string>
#include <string_view>

namespace fuzz {

// Length of the well-formed UTF-8 sequence at s[i] (RFC 3629: no overlong
// forms, no encoded surrogates, nothing above U+10FFFF), or 0 when none starts there.
inline size_t validSequenceAt(std::string_view s, size_t i) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char lead = byte(i);
  if (lead < 0x80) return 1;
  size_t length = 0;
  unsigned long codePoint = 0;
  if (lead >= 0xC0 && lead < 0xE0) {
    length = 2;
    codePoint = lead & 0x1Fu;
  } else if (lead >= 0xE0 && lead < 0xF0) {
    length = 3;
    codePoint = lead & 0x0Fu;
  } else if (lead >= 0xF0 && lead < 0xF8) {
    length = 4;
    codePoint = lead & 0x07u;
  } else {
    return 0;
  }
  if (s.size() - i < length) return 0;
  for (size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    codePoint = (codePoint << 6) | (byte(i + k) & 0x3Fu);
  }
  static constexpr unsigned long smallestOfLength[] = {0, 0, 0x80, 0x800, 0x10000};
  if (codePoint < smallestOfLength[length]) return 0;  // overlong
  if (codePoint >= 0xD800 && codePoint <= 0xDFFF) return 0;
  if (codePoint > 0x10FFFF) return 0;
  return length;
}

inline bool isValidUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const size_t length = validSequenceAt(s, i);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

// s with each byte that is not part of a well-formed sequence replaced by U+FFFD.
inline std::string replaceInvalidUtf8(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    const size_t length = validSequenceAt(s, i);
    if (length == 0) {
      out.append("\xEF\xBF\xBD");
      ++i;
    } else {
      out.append(s.substr(i, length));
      i += length;
    }
  }
  return out;
}

}  // namespace fuzz
