#include "line_splitter.hpp"

namespace {

bool isContinuationByte(unsigned char c) { return (c & 0xC0) == 0x80; }

// The length of the UTF-8 sequence that lead byte c starts; 0 if c cannot start one.
size_t sequenceLength(unsigned char c) {
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return 2;
  if (c >= 0xE0 && c <= 0xEF) return 3;
  if (c >= 0xF0 && c <= 0xF4) return 4;
  return 0;
}

}  // namespace

size_t pieceLength(std::string_view text) {
  if (text.size() <= maxLineBytes) return text.size();
  // Step back to the start of the character that straddles the cut, if any.
  size_t cut = maxLineBytes;
  size_t start = cut;
  while (start > 0 && cut - start < 3 && isContinuationByte(static_cast<unsigned char>(text[start]))) {
    --start;
  }
  if (start == cut) return cut;  // the cut falls between characters
  size_t length = sequenceLength(static_cast<unsigned char>(text[start]));
  // Only a well-formed character that would be split moves the cut; stray
  // bytes are escaped one by one anyway.
  if (length > cut - start && start > 0) return start;
  return cut;
}
