#pragma once
// Cuts a program's output stream into lines as the bytes arrive.
#include <cstddef>
#include <string>
#include <string_view>

// The most content one output message carries. A longer line is passed on in
// pieces of at most this size, each cut at a UTF-8 character boundary, so
// that the program is never blocked and nothing it wrote is lost.
inline constexpr size_t kMaxLineBytes = 65535;

// Where to cut text of more than kMaxLineBytes bytes: at most kMaxLineBytes,
// and never inside a UTF-8 character.
size_t pieceLength(std::string_view text);

class LineSplitter {
 public:
  // Feeds bytes; calls emit(std::string_view line) for each line completed,
  // without its line feed and one carriage return before it.
  template <class Emit>
  void feed(std::string_view bytes, Emit&& emit);

  // The stream has ended: what remains is a last line (a lone carriage
  // return becomes an empty line; nothing at all sends nothing).
  template <class Emit>
  void finish(Emit&& emit);

 private:
  template <class Emit>
  void emitOverlongPieces(Emit& emit);

  std::string pending_;  // a line begun but not yet ended
};

inline std::string_view withoutTrailingCr(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// Emits line, in pieces when it is longer than one message may carry.
template <class Emit>
void emitInPieces(std::string_view line, Emit& emit) {
  while (line.size() > kMaxLineBytes) {
    size_t n = pieceLength(line);
    emit(line.substr(0, n));
    line.remove_prefix(n);
  }
  emit(line);
}

template <class Emit>
void LineSplitter::feed(std::string_view bytes, Emit&& emit) {
  while (!bytes.empty()) {
    size_t newline = bytes.find('\n');
    if (newline == std::string_view::npos) {
      pending_.append(bytes);
      emitOverlongPieces(emit);
      return;
    }
    std::string_view head = bytes.substr(0, newline);
    bytes.remove_prefix(newline + 1);
    if (pending_.empty()) {
      // The common case: the whole line lies in this read, no copy needed.
      emitInPieces(withoutTrailingCr(head), emit);
    } else {
      pending_.append(head);
      emitInPieces(withoutTrailingCr(pending_), emit);
      pending_.clear();
    }
  }
}

template <class Emit>
void LineSplitter::emitOverlongPieces(Emit& emit) {
  // A line begun but not ended is passed on in pieces once it cannot fit one
  // message any more. One trailing carriage return is held back: a line feed
  // may follow and make the line exactly kMaxLineBytes long.
  size_t consumed = 0;
  for (;;) {
    std::string_view rest(pending_.data() + consumed, pending_.size() - consumed);
    bool overlong =
        rest.size() > kMaxLineBytes + 1 || (rest.size() == kMaxLineBytes + 1 && rest.back() != '\r');
    if (!overlong) break;
    size_t n = pieceLength(rest);
    emit(rest.substr(0, n));
    consumed += n;
  }
  if (consumed > 0) pending_.erase(0, consumed);
}

template <class Emit>
void LineSplitter::finish(Emit&& emit) {
  if (pending_.empty()) return;
  emitInPieces(withoutTrailingCr(pending_), emit);
  pending_.clear();
}
