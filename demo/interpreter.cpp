#include "interpreter.hpp"

#include <string>
#include <vector>

#include "os.hpp"

namespace demo {

namespace {

struct ActiveLoop {
  size_t repeatIndex;  // where its Repeat stands
  int64_t iteration;   // 1 on the first pass
};

// The line with {i} and the names filled in and its line feed, ready for
// one write. A name not read yet (its 입력 is later in a loop) is empty.
std::string render(const Instruction& print, int64_t iteration, const std::vector<std::string>& names) {
  std::string line;
  for (const Piece& piece : print.pieces) {
    if (piece.name) {
      if (*piece.name < names.size()) line += names[*piece.name];
    } else {
      line += piece.counter ? std::to_string(iteration) : piece.text;
    }
  }
  line += '\n';
  return line;
}

}  // namespace

int64_t perform(const Program& program) {
  std::vector<ActiveLoop> loops;
  std::vector<std::string> names;
  size_t pc = 0;
  while (pc < program.size()) {
    const Instruction& instruction = program[pc];
    switch (instruction.op) {
      case Op::Print:
      case Op::PrintError:
        os::write(instruction.op == Op::Print ? os::Stream::Out : os::Stream::Err,
                  render(instruction, loops.empty() ? 0 : loops.back().iteration, names));
        ++pc;
        break;
      case Op::Input: {
        // decode() has checked that the name is below maxNames. At the end
        // of the input the name is empty, and the program goes on.
        auto name = static_cast<size_t>(instruction.number);
        if (names.size() <= name) names.resize(name + 1);
        names[name] = os::readLine().value_or(std::string());
        ++pc;
        break;
      }
      case Op::Wait:
        os::sleepMs(instruction.number);
        ++pc;
        break;
      case Op::Exit:
        return instruction.number;
      case Op::Repeat:
        if (instruction.number <= 0) {
          pc = instruction.partner + size_t{1};
        } else {
          loops.push_back(ActiveLoop{pc, 1});
          ++pc;
        }
        break;
      case Op::End: {
        // decode() has checked that every End closes the innermost Repeat.
        ActiveLoop& loop = loops.back();
        if (loop.iteration < program[loop.repeatIndex].number) {
          ++loop.iteration;
          pc = loop.repeatIndex + 1;
        } else {
          loops.pop_back();
          ++pc;
        }
        break;
      }
    }
  }
  return 0;
}

}  // namespace demo
