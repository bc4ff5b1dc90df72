#pragma once
// Where the messages for one page go. The connection loop and the runs it
// starts send through this alone: they do not know how a message is
// encoded, framed, queued or written, nor who is listening, so a run can be
// driven in a test by a fake that only records what it was given.
#include <string_view>

#include "function_ref.hpp"
#include "protocol.hpp"

enum class OutputStream { Stdout, Stderr };

// emit(line) for one line of a program's output, without its line feed.
using EmitLine = FunctionRef<void(std::string_view)>;
// Calls emit for each line that one read of a program's output completed.
using LineFeed = FunctionRef<void(EmitLine emit)>;

class Outbound {
 public:
  virtual ~Outbound() = default;

  // Sends one message, whole, behind every message sent before it. A
  // message the page can no longer get is dropped without a word: the page
  // has gone and nobody needs to hear about it.
  virtual void sendMsg(const OutMessage& msg) = 0;

  // The output readers' form of sendMsg: each line feed(emit) emits becomes
  // a message of its own, {"type":"stdout"|"stderr","data":<line and a line
  // feed>}, as sendMsg would send it, and they all leave together. The
  // lines may lie in the reader's buffer: they are used only during the call.
  virtual void sendOutputLines(OutputStream stream, LineFeed feed) = 0;

  // A run has ended: memory kept for its output may go back.
  virtual void runEnded() = 0;
};
