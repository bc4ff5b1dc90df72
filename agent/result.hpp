#pragma once
// Errors travel as values: an operation returns its result next to an error
// text, and an empty text means success. The text is what a user would read,
// e.g. "create /tmp/paro-playground: Permission denied".
#include <string>
#include <utility>

template <class T>
struct Result {
  T value{};
  std::string error;

  bool ok() const { return error.empty(); }

  static Result success(T v) { return Result{std::move(v), {}}; }
  static Result failure(std::string text) { return Result{T{}, std::move(text)}; }
};
