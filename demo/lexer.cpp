#include "lexer.hpp"

namespace demo {

namespace {

// Twelve digits already exceed every limit of the language, and stay far
// from overflowing.
constexpr size_t maxDigits = 12;

constexpr std::string_view counterPlaceholder = "{i}";

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
// Characters that end a word or a number's unit.
bool endsWord(char c) { return isSpace(c) || c == '{' || c == '}' || c == '"' || c == '#'; }

class Lexer {
 public:
  explicit Lexer(std::string_view source) : source_(source) {}

  std::vector<Token> run() {
    while (skipSpaceAndComments()) {
      char c = source_[pos_];
      if (c == '{' || c == '}') {
        add(c == '{' ? TokenKind::OpenBrace : TokenKind::CloseBrace, std::string(1, c));
        ++pos_;
      } else if (c == '"') {
        text();
      } else if (isDigit(c) || (c == '-' && pos_ + 1 < source_.size() && isDigit(source_[pos_ + 1]))) {
        number();
      } else {
        add(TokenKind::Word, std::string(takeWord()));
      }
    }
    return std::move(tokens_);
  }

 private:
  // Moves to the next token; false at the end of the source.
  bool skipSpaceAndComments() {
    while (pos_ < source_.size()) {
      char c = source_[pos_];
      if (c == '#') {
        while (pos_ < source_.size() && source_[pos_] != '\n') ++pos_;
      } else if (isSpace(c)) {
        if (c == '\n') ++line_;
        ++pos_;
      } else {
        return true;
      }
    }
    return false;
  }

  std::string_view takeWord() {
    size_t start = pos_;
    while (pos_ < source_.size() && !endsWord(source_[pos_])) ++pos_;
    return source_.substr(start, pos_ - start);
  }

  Token& add(TokenKind kind, std::string spelling) {
    Token token;
    token.kind = kind;
    token.line = line_;
    token.spelling = std::move(spelling);
    tokens_.push_back(std::move(token));
    return tokens_.back();
  }

  void bad(std::string spelling, std::string error) {
    add(TokenKind::Bad, std::move(spelling)).error = std::move(error);
  }

  void number() {
    size_t start = pos_;
    bool negative = source_[pos_] == '-';
    if (negative) ++pos_;
    size_t digitsStart = pos_;
    while (pos_ < source_.size() && isDigit(source_[pos_])) ++pos_;
    std::string_view digits = source_.substr(digitsStart, pos_ - digitsStart);
    std::string_view unit = takeWord();
    std::string spelling(source_.substr(start, pos_ - start));
    if (digits.size() > maxDigits) {
      bad(spelling, "숫자가 너무 큽니다: '" + spelling + "'");
      return;
    }
    int64_t value = 0;
    for (char d : digits) value = value * 10 + (d - '0');
    Token& token = add(TokenKind::Number, spelling);
    token.number = negative ? -value : value;
    token.unit = std::string(unit);
  }

  // A quoted text ends on its own line; escapes: \" \\ \n \t.
  void text() {
    size_t start = ++pos_;
    std::vector<Piece> pieces;
    std::string literal;
    auto flush = [&] {
      if (!literal.empty()) pieces.push_back(Piece{false, std::move(literal), std::nullopt});
      literal.clear();
    };
    while (pos_ < source_.size() && source_[pos_] != '"' && source_[pos_] != '\n') {
      char c = source_[pos_];
      if (source_.substr(pos_, counterPlaceholder.size()) == counterPlaceholder) {
        flush();
        pieces.push_back(Piece{true, {}, std::nullopt});
        pos_ += counterPlaceholder.size();
        continue;
      }
      ++pos_;
      if (c != '\\') {
        literal += c;
        continue;
      }
      char escaped = pos_ < source_.size() ? source_[pos_] : '\0';
      switch (escaped) {
        case '"':
          literal += '"';
          break;
        case '\\':
          literal += '\\';
          break;
        case 'n':
          literal += '\n';
          break;
        case 't':
          literal += '\t';
          break;
        default: {
          std::string shown = "\\" + std::string(characterAt(pos_));
          skipRestOfText();
          bad(shown, "알 수 없는 이스케이프 '" + shown + "' (쓸 수 있는 것: \\\" \\\\ \\n \\t)");
          return;
        }
      }
      ++pos_;
    }
    if (pos_ >= source_.size() || source_[pos_] != '"') {
      bad(std::string(source_.substr(start - 1, pos_ - start + 1)), "따옴표가 닫히지 않았습니다");
      return;
    }
    std::string spelling(source_.substr(start, pos_ - start));
    ++pos_;
    flush();
    add(TokenKind::Text, std::move(spelling)).pieces = std::move(pieces);
  }

  // The whole UTF-8 character at `at` (none at a line end), so that a
  // diagnostic never shows half of one.
  std::string_view characterAt(size_t at) const {
    if (at >= source_.size() || source_[at] == '\n') return {};
    auto lead = static_cast<unsigned char>(source_[at]);
    size_t length = lead < 0xC0 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    return source_.substr(at, length);
  }

  // After a bad escape, the rest of the text up to its closing quote (or the
  // end of the line) is passed over so that it does not read as commands.
  void skipRestOfText() {
    while (pos_ < source_.size() && source_[pos_] != '\n') {
      char c = source_[pos_++];
      if (c == '\\' && pos_ < source_.size() && source_[pos_] != '\n')
        ++pos_;
      else if (c == '"')
        return;
    }
  }

  std::string_view source_;
  size_t pos_ = 0;
  size_t line_ = 1;
  std::vector<Token> tokens_;
};

}  // namespace

std::vector<Token> tokenize(std::string_view source) { return Lexer(source).run(); }

}  // namespace demo
