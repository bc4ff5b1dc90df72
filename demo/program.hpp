#pragma once
// What the demo compiler produces and the demo runtime performs: a flat list
// of instructions, with each loop as a Repeat ... End pair that point at each
// other. It travels inside playground.exe as bytes (encode / decode).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace demo {

enum class Op : uint8_t {
  Print = 1,       // a line to standard output
  PrintError = 2,  // a line to standard error
  Wait = 3,        // pause for `number` milliseconds
  Exit = 4,        // end with status `number`
  Repeat = 5,      // run the body up to the matching End `number` times
  End = 6,         // the end of a Repeat's body
  Input = 7,       // read one line of standard input into name `number`
};

// A piece of a printed line: literal text, the count of the innermost loop
// (written {i} in the source), or the last line read into a name (written
// {이름}). Names are numbered from 0 in the order the program reads them.
struct Piece {
  bool counter = false;
  std::string text;
  std::optional<uint32_t> name;
};

struct Instruction {
  Op op = Op::Print;
  int64_t number = 0;         // Wait: milliseconds; Exit: status; Repeat: count; Input: name
  uint32_t partner = 0;       // Repeat: index of its End; End: index of its Repeat
  std::vector<Piece> pieces;  // Print and PrintError: the line without its line feed
};

using Program = std::vector<Instruction>;

// More names than any program of a learner reads; it bounds what a damaged
// program can make the runtime keep.
inline constexpr uint32_t maxNames = 4096;

// A self-contained byte form of a program.
std::string encode(const Program& program);

// The program back from encode's bytes; nullopt when the bytes are damaged
// or the loops do not pair up, so the runtime never follows a bad jump.
std::optional<Program> decode(std::string_view bytes);

}  // namespace demo
