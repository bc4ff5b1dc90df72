#pragma once
// Cuts demo-language source into tokens: command words, numbers with an
// optional unit ("3번", "500ms"), quoted texts and braces. README.md in this
// folder describes the language.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "program.hpp"

namespace demo {

enum class TokenKind {
  Word,        // a command word such as 출력 or print
  Number,      // digits with an optional leading '-' and a unit after them
  Text,        // a quoted text, escapes decoded and split into pieces
  OpenBrace,   // {
  CloseBrace,  // }
  Bad,         // something that cannot be a token; `error` says why
};

struct Token {
  TokenKind kind = TokenKind::Bad;
  size_t line = 0;            // 1-based
  std::string spelling;       // as written in the source (Text: without the quotes)
  int64_t number = 0;         // Number: its value
  std::string unit;           // Number: what follows the digits, e.g. "번"
  std::vector<Piece> pieces;  // Text: the decoded text
  std::string error;          // Bad: the problem, in the words of a diagnostic
};

std::vector<Token> tokenize(std::string_view source);

}  // namespace demo
