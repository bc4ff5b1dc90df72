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

const std::string& LineBatch::hold(std::string& text) {
  if (heldUsed_ == held_.size()) held_.emplace_back();
  std::string& slot = held_[heldUsed_++];
  // A swap, not a copy: text gets the slot's old buffer to grow the next
  // line in.
  slot.swap(text);
  text.clear();
  return slot;
}

namespace {

std::string_view withoutTrailingCr(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// Adds line, in pieces when it is longer than one message may carry.
void addInPieces(std::string_view line, std::vector<std::string_view>& lines) {
  while (line.size() > kMaxLineBytes) {
    const size_t n = pieceLength(line);
    lines.push_back(line.substr(0, n));
    line.remove_prefix(n);
  }
  lines.push_back(line);
}

// A line begun but not ended is passed on in pieces once it cannot fit one
// message any more. One trailing carriage return is held back: a line feed
// may follow and make the line exactly kMaxLineBytes long.
bool isOverlong(std::string_view rest) {
  return rest.size() > kMaxLineBytes + 1 || (rest.size() == kMaxLineBytes + 1 && rest.back() != '\r');
}

}  // namespace

void LineSplitter::feed(std::string_view bytes, LineBatch& batch) {
  batch.clear();
  while (!bytes.empty()) {
    const size_t newline = bytes.find('\n');
    if (newline == std::string_view::npos) {
      pending_.append(bytes);
      passOverlongPieces(batch);
      return;
    }
    const std::string_view head = bytes.substr(0, newline);
    bytes.remove_prefix(newline + 1);
    if (pending_.empty()) {
      // The common case: the whole line lies in this read, no copy needed.
      addInPieces(withoutTrailingCr(head), batch.lines_);
    } else {
      pending_.append(head);
      addInPieces(withoutTrailingCr(batch.hold(pending_)), batch.lines_);
    }
  }
}

void LineSplitter::passOverlongPieces(LineBatch& batch) {
  if (!isOverlong(pending_)) return;
  std::string_view rest = batch.hold(pending_);
  while (isOverlong(rest)) {
    const size_t n = pieceLength(rest);
    batch.add(rest.substr(0, n));
    rest.remove_prefix(n);
  }
  pending_.assign(rest);
}

void LineSplitter::finish(LineBatch& batch) {
  batch.clear();
  if (pending_.empty()) return;
  addInPieces(withoutTrailingCr(batch.hold(pending_)), batch.lines_);
}

std::string LineSplitter::takeUnfinished() {
  size_t shown = pending_.size();
  if (shown > 0 && pending_[shown - 1] == '\r') --shown;
  // Step back over continuation bytes to the last lead byte; if the
  // character it starts is not whole yet, it stays behind.
  size_t start = shown;
  while (start > 0 && shown - start < 3 &&
         text::isUtf8Continuation(static_cast<unsigned char>(pending_[start - 1]))) {
    --start;
  }
  if (start > 0) {
    const size_t length = text::kUtf8Leads[static_cast<unsigned char>(pending_[start - 1])].length;
    if (length > shown - (start - 1)) shown = start - 1;
  }
  std::string taken = pending_.substr(0, shown);
  pending_.erase(0, shown);
  return taken;
}
