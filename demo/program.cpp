/*
 * Writes a program as a string of bytes and reads it back with checks. The form is a tag, an
 * instruction count, then four numbers and the pieces of each instruction, with numbers at a fixed
 * eight bytes and texts behind their length. encode and readInstruction must keep the same order
 * of fields, since the bytes do not name them. decode gives either a whole program that uses up
 * the input and whose loops pair up, or nothing.
 */
#include "program.hpp"

namespace demo {

namespace {

constexpr std::string_view formatTag = "paro-demo-program/1";

// A piece's kind in the byte form: 0 text, 1 the loop count, 2 + n name n.
constexpr uint64_t counterPiece = 1;
constexpr uint64_t firstNamePiece = 2;

// Lowest byte first, whatever the machine's own order: 258 becomes 02 01 and six zero bytes.
void putNumber(std::string& out, uint64_t value) {
  for (int i = 0; i < 8; ++i) out += static_cast<char>((value >> (8 * i)) & 0xff);
}

void putText(std::string& out, std::string_view text) {
  putNumber(out, text.size());
  out += text;
}

// Reads what the put functions wrote; any read past the end fails the
// whole decode.
class Reader {
 public:
  explicit Reader(std::string_view bytes) : bytes_(bytes) {}

  std::optional<uint64_t> number() {
    if (bytes_.size() < 8) return std::nullopt;
    uint64_t value = 0;
    // Runs from the highest byte down. The unsigned cast keeps bytes from 0x80 up from being
    // sign-extended over the rest.
    for (int i = 7; i >= 0; --i)
      value = (value << 8) | static_cast<unsigned char>(bytes_[static_cast<size_t>(i)]);
    bytes_.remove_prefix(8);
    return value;
  }

  // The view points into the caller's bytes, so it must not outlive them. The size is compared as
  // 64 bits before it is narrowed.
  std::optional<std::string_view> text() {
    std::optional<uint64_t> size = number();
    if (!size || *size > bytes_.size()) return std::nullopt;
    std::string_view text = bytes_.substr(0, static_cast<size_t>(*size));
    bytes_.remove_prefix(static_cast<size_t>(*size));
    return text;
  }

  bool atEnd() const { return bytes_.empty(); }

 private:
  std::string_view bytes_;
};

std::optional<Instruction> readInstruction(Reader& in) {
  std::optional<uint64_t> op = in.number();
  std::optional<uint64_t> number = in.number();
  std::optional<uint64_t> partner = in.number();
  std::optional<uint64_t> pieceCount = in.number();
  if (!op || !number || !partner || !pieceCount) return std::nullopt;
  // The bounds are the lowest and highest value of Op, so a new operation has to raise the upper
  // one. partner is checked before the cast could cut it.
  if (*op < 1 || *op > 7 || *partner > UINT32_MAX) return std::nullopt;
  if (*op == static_cast<uint64_t>(Op::Input) && *number >= maxNames) return std::nullopt;
  Instruction instruction;
  instruction.op = static_cast<Op>(*op);
  instruction.number = static_cast<int64_t>(*number);
  instruction.partner = static_cast<uint32_t>(*partner);
  // No room is reserved from the count, so a huge one just fails at the first read past the end.
  for (uint64_t i = 0; i < *pieceCount; ++i) {
    std::optional<uint64_t> kind = in.number();
    std::optional<std::string_view> text = in.text();
    if (!kind || !text) return std::nullopt;
    Piece piece{*kind == counterPiece, std::string(*text), std::nullopt};
    if (*kind >= firstNamePiece) {
      if (*kind - firstNamePiece >= maxNames) return std::nullopt;
      // Kind 5, for example, is name 3.
      piece.name = static_cast<uint32_t>(*kind - firstNamePiece);
    }
    instruction.pieces.push_back(std::move(piece));
  }
  return instruction;
}

// Every End closes the innermost open Repeat, and the two name each other.
bool loopsPairUp(const Program& program) {
  std::vector<size_t> open;
  for (size_t i = 0; i < program.size(); ++i) {
    if (program[i].op == Op::Repeat) open.push_back(i);
    if (program[i].op != Op::End) continue;
    if (open.empty() || program[i].partner != open.back() || program[open.back()].partner != i) return false;
    open.pop_back();
  }
  return open.empty();
}

}  // namespace

std::string encode(const Program& program) {
  std::string out;
  putText(out, formatTag);
  putNumber(out, program.size());
  for (const Instruction& instruction : program) {
    putNumber(out, static_cast<uint64_t>(instruction.op));
    putNumber(out, static_cast<uint64_t>(instruction.number));
    putNumber(out, instruction.partner);
    putNumber(out, instruction.pieces.size());
    for (const Piece& piece : instruction.pieces) {
      // A name takes precedence over the counter flag, as one number holds both.
      putNumber(out, piece.name ? firstNamePiece + *piece.name : piece.counter ? counterPiece : 0);
      putText(out, piece.text);
    }
  }
  return out;
}

std::optional<Program> decode(std::string_view bytes) {
  Reader in(bytes);
  std::optional<std::string_view> tag = in.text();
  std::optional<uint64_t> count = in.number();
  if (!tag || *tag != formatTag || !count) return std::nullopt;
  Program program;
  for (uint64_t i = 0; i < *count; ++i) {
    std::optional<Instruction> instruction = readInstruction(in);
    if (!instruction) return std::nullopt;
    program.push_back(std::move(*instruction));
  }
  if (!in.atEnd() || !loopsPairUp(program)) return std::nullopt;
  return program;
}

}  // namespace demo
