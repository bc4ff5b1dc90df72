#pragma once
// Which of a program's two output streams a read or a line came from. What
// is kept per stream (a reader's counts, an unfinished line) sits in an
// array of two, indexed by streamIndex().
#include <cstddef>

enum class OutputStream { Stdout, Stderr };

inline constexpr size_t kOutputStreams = 2;

constexpr size_t streamIndex(OutputStream stream) { return stream == OutputStream::Stdout ? 0 : 1; }
