#pragma once
// How the platform layer and the core report failure: every operation that
// can fail for a reason somebody reads returns a Result<T>, or a Result<>
// when it has nothing else to return. A failure carries the text a user
// reads, "<operation> <path>: <system message>" (platform/error_text.hpp),
// e.g. "mkdir /tmp/paro-playground: Permission denied", and a kind for the
// few failures a caller must act on differently (retry, or say that another
// agent holds the port). Everything else leaves the kind at Other. That is
// all a failure carries, wherever it comes from.
//
// A failure handed on to a caller of another type goes whole:
// Result<U>::failure(failed) keeps its text and its kind, and
// Result<U>::failure("start <program>: ", failed) puts words in front of the
// text and keeps the kind. Copying the text into a new failure by hand would
// lose the kind on the way, and with it a retry or the notice that another
// agent holds the port.
//
// A program start has one thing more to say, so it has a shape of its own,
// platform::StartFailure (platform/process.hpp): the failure as a Result<>,
// and for a start that Windows refused, a line for the learner on what to
// do about it.
//
// Not Results: predicates that cannot fail (isAbsolutePath, sameFile),
// queries whose "unknown" is an ordinary answer with no reason anybody reads
// (currentDir, getEnv), I/O on an open connection or pipe, where failure
// only means the stream is over (Socket::read returning 0, writeAll false),
// and waiting for a child (ExitStatus::waited), whose reason nobody reads.
// A thread that could not be started is a Result<> whose text is the
// system's message alone (platform/thread.hpp): the text a caller shows
// names what the thread was for, such as the program it would have run.
// Inside a _posix.cpp or _win32.cpp file, a helper right next to a system
// call may keep the system's own way (errno, GetLastError()) until the
// function its header declares turns it into a Result.
// CompileResult stays as it is: its fields are what the page hears.
#include <string>
#include <utility>

enum class ErrorKind {
  Other,
  Temporary,     // passes by itself (out of descriptors for a moment): worth retrying after a pause
  AddressInUse,  // another socket holds the address we would listen on
};

// Made only by success() or failure(): whether it worked is a state of its
// own, so that a failure whose text came out empty still reads as one. A
// Result made any other way (default-constructed) is a failure.
template <class T = void>
struct Result {
  T value{};          // meaningful only when ok()
  std::string error;  // the reason; empty on success
  ErrorKind kind = ErrorKind::Other;

  Result() = default;
  bool ok() const { return succeeded_; }

  static Result success(T v) { return Result(std::move(v), {}, ErrorKind::Other, true); }
  static Result failure(std::string text, ErrorKind kind = ErrorKind::Other) {
    return Result(T{}, std::move(text), kind, false);
  }
  // The failure of failed, passed on whole: its text and its kind.
  template <class U>
  static Result failure(const Result<U>& failed) {
    return failure(failed.error, failed.kind);
  }
  // The same, with words said in front of its text ("start <program>: ").
  template <class U>
  static Result failure(const std::string& before, const Result<U>& failed) {
    return failure(before + failed.error, failed.kind);
  }

 private:
  Result(T v, std::string text, ErrorKind k, bool succeeded)
      : value(std::move(v)), error(std::move(text)), kind(k), succeeded_(succeeded) {}

  bool succeeded_ = false;
};

// The form for operations that return nothing but whether they worked.
template <>
struct Result<void> {
  std::string error;  // the reason; empty on success
  ErrorKind kind = ErrorKind::Other;

  Result() = default;
  bool ok() const { return succeeded_; }

  static Result success() { return Result({}, ErrorKind::Other, true); }
  static Result failure(std::string text, ErrorKind kind = ErrorKind::Other) {
    return Result(std::move(text), kind, false);
  }
  // As in Result<T>: another failure passed on whole, or with words in front.
  template <class U>
  static Result failure(const Result<U>& failed) {
    return failure(failed.error, failed.kind);
  }
  template <class U>
  static Result failure(const std::string& before, const Result<U>& failed) {
    return failure(before + failed.error, failed.kind);
  }

 private:
  Result(std::string text, ErrorKind k, bool succeeded)
      : error(std::move(text)), kind(k), succeeded_(succeeded) {}

  bool succeeded_ = false;
};
