#include "line_splitter.hpp"

#include "text.hpp"

size_t pieceLength(std::string_view text) {
  if (text.size() <= kMaxLineBytes) return text.size();
  // Step back over at most three continuation bytes to the start of the
  // character that straddles the cut, if any.
  size_t cut = kMaxLineBytes;
  size_t start = cut;
  while (start > 0 && cut - start < 3 && text::isUtf8Continuation(static_cast<unsigned char>(text[start]))) {
    --start;
  }
  if (start == cut) return cut;  // the cut falls between characters
  // 0 for ASCII, a stray continuation byte or a byte that starts nothing:
  // none of them is split by the cut.
  size_t length = text::kUtf8Leads[static_cast<unsigned char>(text[start])].length;
  // Only a character whose lead byte says it reaches past the cut moves the
  // cut; stray bytes are escaped one by one anyway.
  if (length > cut - start && start > 0) return start;
  return cut;
}
