/*
 * Tokens are read once from front to back, one statement at a time, and turned straight into a
 * flat list of instructions with no syntax tree in between. parse tokenizes the source and hands
 * the tokens to a Parser, whose statement method picks a handler by the leading token; the handler
 * takes its arguments and either appends an instruction or records a diagnostic. The handlers
 * share the read position, the stack of open blocks and the names read so far, so the order of the
 * source decides what a statement may refer to. Parsing goes on after a mistake, so one run can
 * report several.
 */
#include "parser.hpp"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <optional>

#include "lexer.hpp"

namespace demo {

namespace {

// Largest values a command takes. Exit statuses cover what both Windows
// (32 bits, unsigned) and a signed reading of them can mean.
constexpr int64_t maxRepeatCount = 1'000'000'000;
constexpr int64_t maxWaitMs = 3'600'000;
constexpr int64_t minExitStatus = -2'147'483'648LL;
constexpr int64_t maxExitStatus = 4'294'967'295LL;

enum class Command { Print, PrintError, Wait, Exit, Repeat, Input };

struct Keyword {
  std::string_view word;
  Command command;
};

// Each command has a Korean and an English spelling.
constexpr std::array<Keyword, 13> keywords{{
    {"출력", Command::Print},
    {"print", Command::Print},
    {"오류", Command::PrintError},
    {"eprint", Command::PrintError},
    {"대기", Command::Wait},
    {"wait", Command::Wait},
    {"sleep", Command::Wait},
    {"종료", Command::Exit},
    {"exit", Command::Exit},
    {"반복", Command::Repeat},
    {"repeat", Command::Repeat},
    {"입력", Command::Input},
    {"input", Command::Input},
}};

// The loop count's placeholder; no name read by 입력 may take its place.
constexpr std::string_view counterName = "i";

// The match is exact, so 'Print' is no command. The pointer leads into the static table and stays
// valid; null means that the word is free, which inputCommand needs for a name.
const Keyword* findKeyword(std::string_view word) {
  auto it = std::find_if(keywords.begin(), keywords.end(), [&](const Keyword& k) { return k.word == word; });
  return it == keywords.end() ? nullptr : &*it;
}

std::string quoted(std::string_view text) { return "'" + std::string(text) + "'"; }

// A token as a diagnostic shows it.
std::string shown(const Token& token) {
  return token.kind == TokenKind::Text ? "\"" + token.spelling + "\"" : quoted(token.spelling);
}

class Parser {
 public:
  explicit Parser(std::vector<Token> tokens) : tokens_(std::move(tokens)) {}

  // Good for one call, since it moves the result out. statement takes at least one token each
  // time, so the loop ends.
  ParseResult run() {
    while (pos_ < tokens_.size()) statement();
    for (const OpenLoop& loop : open_) report(loop.line, "'{'가 닫히지 않았습니다");
    // Unclosed blocks are reported last but may sit on early lines, so the sort puts them in
    // place. Being stable, it keeps the problems of one line in the order they were found.
    std::stable_sort(result_.diagnostics.begin(), result_.diagnostics.end(),
                     [](const Diagnostic& a, const Diagnostic& b) { return a.line < b.line; });
    return std::move(result_);
  }

 private:
  // An open '{'. A loop that was refused (an error in its head, or too
  // deep) still opens a block so that the braces after it pair up, but
  // emits nothing.
  struct OpenLoop {
    size_t line = 0;
    bool emitted = false;
    size_t repeatIndex = 0;
  };

  // Needs a token left, which callers ensure through peek or the loop in run. tokens_ does not
  // change after construction, so references and pointers to a token stay good while pos_ moves
  // on.
  const Token& take() { return tokens_[pos_++]; }
  const Token* peek() const { return pos_ < tokens_.size() ? &tokens_[pos_] : nullptr; }

  // Keeps the first problems in parse order, not line order; one more than the limit only sets
  // truncated. Unclosed blocks, found last, can be dropped this way.
  void report(size_t line, std::string message) {
    if (result_.diagnostics.size() == maxDiagnostics) {
      result_.truncated = true;
      return;
    }
    result_.diagnostics.push_back(Diagnostic{line, std::move(message)});
  }

  // Reports a problem and passes over the rest of its line, so that one
  // mistake gives one diagnostic. Braces are kept: they still open and
  // close blocks.
  void fail(size_t line, std::string message) {
    report(line, std::move(message));
    // Lets statement recognise a '{' left standing on this line: '반복 x {' gives one diagnostic for
    // the head and none for the brace.
    recoveringLine_ = line;
    while (const Token* next = peek()) {
      if (next->line != line || next->kind == TokenKind::OpenBrace || next->kind == TokenKind::CloseBrace)
        break;
      ++pos_;
    }
  }

  void emit(Instruction instruction) { result_.program.push_back(std::move(instruction)); }

  void statement() {
    const Token& token = take();
    switch (token.kind) {
      case TokenKind::Word:
        if (const Keyword* keyword = findKeyword(token.spelling)) {
          command(*keyword, token);
        } else {
          fail(token.line, "알 수 없는 명령 " + quoted(token.spelling));
        }
        return;
      case TokenKind::OpenBrace:
        // A '{' right after a refused loop head belongs to it.
        if (token.line != recoveringLine_)
          report(token.line, "'{' 앞에 '반복 3번'처럼 반복할 횟수가 와야 합니다");
        // Only a '{' that repeatCommand did not take gets here, so the block emits no loop, but
        // its body is still parsed for further mistakes.
        open_.push_back(OpenLoop{token.line, false, 0});
        return;
      case TokenKind::CloseBrace:
        closeBlock(token);
        return;
      case TokenKind::Bad:
        fail(token.line, token.error);
        return;
      case TokenKind::Number:
      case TokenKind::Text:
        fail(token.line, "명령이 와야 할 자리에 " + shown(token) + "이(가) 있습니다");
        return;
    }
  }

  void command(const Keyword& keyword, const Token& word) {
    switch (keyword.command) {
      case Command::Print:
      case Command::PrintError:
        printCommand(keyword, word);
        return;
      case Command::Wait:
        if (auto ms = numberArgument(word, "밀리초", {"", "ms", "밀리초"}, 0, maxWaitMs)) {
          emit(Instruction{Op::Wait, *ms, 0, {}});
        }
        return;
      case Command::Exit:
        // With the empty unit alone in the list, a number that carries a unit is refused.
        if (auto status = numberArgument(word, "종료 코드", {""}, minExitStatus, maxExitStatus)) {
          emit(Instruction{Op::Exit, *status, 0, {}});
        }
        return;
      case Command::Repeat:
        repeatCommand(word);
        return;
      case Command::Input:
        inputCommand(word);
        return;
    }
  }

  void inputCommand(const Token& word) {
    const Token* name = peek();
    // The name must share the line with its command. Names and commands are both words, so without
    // this check a forgotten name would swallow the command on the next line.
    if (name == nullptr || name->kind != TokenKind::Word || name->line != word.line) {
      if (name != nullptr && name->kind == TokenKind::Bad) {
        fail(name->line, take().error);
      } else {
        fail(word.line, quoted(word.spelling) + " 뒤에 '입력 이름'처럼 이름이 와야 합니다");
      }
      return;
    }
    take();
    if (name->spelling == counterName) {
      fail(name->line, "'i'는 반복 횟수를 나타내므로 이름으로 쓸 수 없습니다");
      return;
    }
    if (findKeyword(name->spelling) != nullptr) {
      fail(name->line, quoted(name->spelling) + "은(는) 명령이라 이름으로 쓸 수 없습니다");
      return;
    }
    auto known = std::find(names_.begin(), names_.end(), name->spelling);
    if (known == names_.end()) {
      // Only a new name can hit the limit; reading again into a known one still works when the
      // list is full.
      if (names_.size() == maxNames) {
        fail(name->line, "이름이 너무 많습니다 (최대 " + std::to_string(maxNames) + "개)");
        return;
      }
      // Inserting may move the vector's storage, so known is taken anew from insert before the
      // index is computed from it.
      known = names_.insert(names_.end(), name->spelling);
    }
    // The position in names_ is the name's number, the same one withNames puts into pieces. Names
    // are never removed or reordered, so numbers already emitted stay right.
    emit(Instruction{Op::Input, known - names_.begin(), 0, {}});
  }

  // Splits {이름} out of the literal pieces of a text, for every name that
  // an 입력 before it in the source has read. Any other braces stay as
  // they are written.
  std::vector<Piece> withNames(const std::vector<Piece>& pieces) const {
    std::vector<Piece> out;
    for (const Piece& piece : pieces) {
      if (piece.counter) {
        out.push_back(piece);
        continue;
      }
      std::string literal;
      const std::string& text = piece.text;
      for (size_t pos = 0; pos < text.size();) {
        // Braces are ASCII and never occur inside a multi-byte UTF-8 character, so going byte by
        // byte keeps Korean text whole.
        size_t close = text[pos] == '{' ? text.find('}', pos + 1) : std::string::npos;
        if (close != std::string::npos) {
          auto known = std::find(names_.begin(), names_.end(), text.substr(pos + 1, close - pos - 1));
          if (known != names_.end()) {
            if (!literal.empty()) out.push_back(Piece{false, std::move(literal), std::nullopt});
            // A moved-from string has no specified content, so it is emptied before it collects
            // the next literal.
            literal.clear();
            out.push_back(Piece{false, {}, static_cast<uint32_t>(known - names_.begin())});
            pos = close + 1;
            continue;
          }
        }
        // A '{' that starts no known name is copied alone, so a later one still gets its turn.
        // With 'a' as name 0, "{x{a}}" first looks up 'x{a', finds nothing, and ends as "{x", name
        // 0 and "}".
        literal += text[pos++];
      }
      if (!literal.empty()) out.push_back(Piece{false, std::move(literal), std::nullopt});
    }
    return out;
  }

  void printCommand(const Keyword& keyword, const Token& word) {
    const Token* text = peek();
    if (text == nullptr || text->kind != TokenKind::Text) {
      if (text != nullptr && text->kind == TokenKind::Bad) {
        fail(text->line, take().error);
      } else {
        fail(word.line, quoted(word.spelling) + " 뒤에 \"안녕\"처럼 따옴표로 감싼 글이 와야 합니다");
      }
      return;
    }
    take();
    bool usesCounter =
        std::any_of(text->pieces.begin(), text->pieces.end(), [](const Piece& p) { return p.counter; });
    // open_ holds refused blocks too, so {i} in the body of a loop with a faulty head draws no
    // second complaint.
    if (usesCounter && open_.empty()) {
      fail(text->line, "'{i}'는 '반복' 안에서만 쓸 수 있습니다");
      return;
    }
    emit(Instruction{keyword.command == Command::Print ? Op::Print : Op::PrintError, 0, 0,
                     withNames(text->pieces)});
  }

  // The number after a command word, with one of the allowed units.
  std::optional<int64_t> numberArgument(const Token& word, std::string_view what,
                                        std::initializer_list<std::string_view> units, int64_t min,
                                        int64_t max) {
    // Each way out without a value has already reported its problem, so callers need only emit
    // nothing.
    const Token* number = peek();
    if (number == nullptr || number->kind != TokenKind::Number) {
      if (number != nullptr && number->kind == TokenKind::Bad) {
        fail(number->line, take().error);
      } else {
        fail(word.line, quoted(word.spelling) + " 뒤에 " + std::string(what) + "가 와야 합니다");
      }
      return std::nullopt;
    }
    take();
    std::string spelling = number->spelling;
    std::string unit = number->unit;
    // A unit may also stand apart: "반복 3 번", "repeat 3 times".
    if (const Token* next = peek(); unit.empty() && next != nullptr && next->kind == TokenKind::Word &&
                                    next->line == number->line && !next->spelling.empty() &&
                                    std::find(units.begin(), units.end(), next->spelling) != units.end()) {
      // The word is taken only when it is a listed unit. Otherwise it stays for the next
      // statement, so '대기 500 출력 "a"' is two commands on one line.
      unit = take().spelling;
      spelling += " " + unit;
    }
    if (std::find(units.begin(), units.end(), unit) == units.end()) {
      std::string allowed;
      for (std::string_view known : units) {
        // The empty entry stands for a bare number and would show as '' in the message.
        if (!known.empty()) allowed += (allowed.empty() ? "" : ", ") + quoted(known);
      }
      fail(number->line, "알 수 없는 단위 " + quoted(spelling) +
                             (allowed.empty() ? " (숫자만 씁니다)" : " (쓸 수 있는 단위: " + allowed + ")"));
      return std::nullopt;
    }
    // Both ends are allowed: 대기 takes 0 and 3600000 but not 3600001.
    if (number->number < min || number->number > max) {
      fail(number->line, std::string(what) + " " + std::to_string(number->number) + "은(는) 범위 밖입니다 (" +
                             std::to_string(min) + "부터 " + std::to_string(max) + "까지)");
      return std::nullopt;
    }
    // Set on success alone; repeatCommand reads it right afterwards to quote the whole loop head.
    lastNumberSpelling_ = spelling;
    return number->number;
  }

  void repeatCommand(const Token& word) {
    std::optional<int64_t> count =
        numberArgument(word, "반복할 횟수", {"", "번", "회", "times"}, 0, maxRepeatCount);
    if (!count) return;
    const Token* brace = peek();
    if (brace == nullptr || brace->kind != TokenKind::OpenBrace) {
      fail(word.line, quoted(word.spelling + " " + lastNumberSpelling_) + " 뒤에 '{'가 와야 합니다");
      return;
    }
    take();
    // Refused blocks count towards the depth as well. This calls report, not fail, so statements
    // after the '{' on the same line are still parsed.
    if (open_.size() >= maxLoopDepth) {
      report(word.line, "'반복'이 너무 깊게 겹쳐 있습니다 (최대 " + std::to_string(maxLoopDepth) + "단계)");
      open_.push_back(OpenLoop{brace->line, false, 0});
      return;
    }
    // The index is taken before emit appends the Repeat, so it is the Repeat's own; the other way
    // round it would be one too high.
    open_.push_back(OpenLoop{brace->line, true, result_.program.size()});
    emit(Instruction{Op::Repeat, *count, 0, {}});
  }

  void closeBlock(const Token& brace) {
    if (open_.empty()) {
      report(brace.line, "짝이 없는 '}'");
      return;
    }
    OpenLoop loop = open_.back();
    open_.pop_back();
    // A refused loop has no Repeat in the program, so an End for it would have no partner.
    if (!loop.emitted) return;
    // The size before the End is appended is the End's index. With a Repeat at 0 and one Print at
    // 1, the End lands at 2: the Repeat gets partner 2 and the End partner 0.
    auto endIndex = static_cast<uint32_t>(result_.program.size());
    result_.program[loop.repeatIndex].partner = endIndex;
    emit(Instruction{Op::End, 0, static_cast<uint32_t>(loop.repeatIndex), {}});
  }

  std::vector<Token> tokens_;
  size_t pos_ = 0;
  size_t recoveringLine_ = 0;       // the line of the last problem; 0 for none
  std::string lastNumberSpelling_;  // the last number argument as written, unit included
  std::vector<OpenLoop> open_;
  std::vector<std::string> names_;  // read by 입력 so far, in the order first read
  ParseResult result_;
};

}  // namespace

ParseResult parse(std::string_view source) { return Parser(tokenize(source)).run(); }

}  // namespace demo
