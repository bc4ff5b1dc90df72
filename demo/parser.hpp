#pragma once
// Turns demo-language tokens into a program, or into diagnostics that say
// what is wrong on which line.
#include <string>
#include <string_view>
#include <vector>

#include "program.hpp"

namespace demo {

struct Diagnostic {
  size_t line = 0;  // 1-based
  std::string message;
};

struct ParseResult {
  Program program;                      // meaningful only without diagnostics
  std::vector<Diagnostic> diagnostics;  // in source order, at most maxDiagnostics
  bool truncated = false;               // more problems than were kept
};

inline constexpr size_t maxDiagnostics = 20;
inline constexpr size_t maxLoopDepth = 64;

ParseResult parse(std::string_view source);

}  // namespace demo
