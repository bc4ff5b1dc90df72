#pragma once
// Cuts a program's output stream into lines as the bytes arrive.
#include <cstddef>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

// The most content one output message carries. A longer line is passed on in
// pieces of at most this size, each cut at a UTF-8 character boundary, so
// that the program is never blocked and nothing it wrote is lost.
inline constexpr size_t kMaxLineBytes = 65535;

// Where to cut text of more than kMaxLineBytes bytes: at most kMaxLineBytes,
// and never inside a UTF-8 character.
size_t pieceLength(std::string_view text);

// The lines one feed (or the finish) completed, without their line feeds.
// A line lies where it was found: in the bytes fed, or, when it began in an
// earlier read, in the batch's own storage. The views are valid until the
// batch is filled again or the bytes fed go away. Reused from read to read,
// so that its storage is had once per stream, not once per read.
class LineBatch {
 public:
  const std::vector<std::string_view>& lines() const { return lines_; }

 private:
  friend class LineSplitter;
  void clear() {
    lines_.clear();
    heldUsed_ = 0;
  }
  void add(std::string_view line) { lines_.push_back(line); }
  // Takes text over (leaving it empty) into storage that stays put until
  // the next clear, and returns it there.
  const std::string& hold(std::string& text);

  std::vector<std::string_view> lines_;
  // A deque: adding to it moves none of the strings that lines point into.
  std::deque<std::string> held_;
  size_t heldUsed_ = 0;
};

class LineSplitter {
 public:
  // Fills batch with the lines bytes completed, each without its line feed
  // and one carriage return before it.
  void feed(std::string_view bytes, LineBatch& batch);

  // The stream has ended: fills batch with what remains as a last line (a
  // lone carriage return becomes an empty line; nothing at all adds nothing).
  void finish(LineBatch& batch);

  // Whether a line has begun and not yet ended.
  bool hasUnfinished() const { return !pending_.empty(); }
  // Takes the line begun so far, to be shown before it ends (a prompt). A
  // trailing carriage return, which a line feed may follow, and a UTF-8
  // character not yet whole stay behind. The rest of the line comes from
  // later feeds as usual.
  std::string takeUnfinished();

 private:
  void passOverlongPieces(LineBatch& batch);

  std::string pending_;  // a line begun but not yet ended
};
