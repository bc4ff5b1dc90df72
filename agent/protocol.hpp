#pragma once
// The JSON messages between the playground page and the agent.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

// A request from the page. A fresh record is decoded for every message.
// Data carries what a hello asks for and a run's options; any value but a
// string there counts as absent.
struct InMessage {
  std::string Type;
  std::string Code;
  std::string Data;
};

// A message to the page. Empty strings and a zero code are left out on the
// wire. Built by name, with only the fields it carries:
// OutMessage{.Type = "run_exit", .Code = code}.
struct OutMessage {
  std::string Type{};
  std::string Data{};
  std::string Errors{};
  std::string ExePath{};
  int64_t Code = 0;
};

// The data of the answer to hello: the agent's version, then the words for
// what a page that said hello gets, space-separated.
std::string helloData();

// Appends the compact JSON form of msg to out: keys in the order
// type, data, errors, exe_path, code; strings escaped so that the result is
// valid UTF-8 whatever bytes the fields hold.
void appendEncoded(std::string& out, const OutMessage& msg);
std::string encode(const OutMessage& msg);

// The size of msg's encoded form when nothing in it needs escaping, which
// is nearly always its size: a frame's header is sized by it before the
// message is written behind it.
size_t expectedEncodedSize(const OutMessage& msg);

// Encodes the messages of one output stream's lines. Each line becomes
// {"type":<type>,"data":<the line and a line feed>}, byte for byte what
// appendEncoded writes for that message, but straight from the line where
// it lies: no message is built and the line is not copied first.
class OutputLineEncoder {
 public:
  explicit OutputLineEncoder(std::string_view type);
  size_t expectedSize(std::string_view line) const;
  void append(std::string& out, std::string_view line) const;

  // Several lines as one message, for a page that asked for batches: its
  // data is the lines' data, each line with its line feed, in order: the
  // concatenation of the datas they would have had one per message, each
  // escaped alike.
  size_t expectedBatchSize(std::span<const std::string_view> lines) const;
  void appendBatch(std::string& out, std::span<const std::string_view> lines) const;

 private:
  // The line feed every line's data ends with, the closing quote and brace.
  static constexpr std::string_view kLineEnd = "\\n\"}";
  std::string prefix_;  // {"type":"stdout","data":"
};

// The most program output one batched message carries (the lines and their
// line feeds). A piece of a line that long on its own goes alone.
inline constexpr size_t kMaxBatchBytes = 64 * 1024;

// How many of lines, from the first, go in the next batched message: as
// many as fit in kMaxBatchBytes with their line feeds, and never fewer than one.
size_t linesInNextBatch(std::span<const std::string_view> lines);

// Appends s as a JSON string literal (with its quotes) using the escaping above.
void appendJsonString(std::string& out, std::string_view s);

// Decodes one incoming message. Returns false when the message must be
// dropped: not exactly one JSON value, not an object (null is accepted and
// leaves msg untouched), or a non-string, non-null value under type or code.
bool decode(std::string_view text, InMessage& msg);
