#pragma once
// Where the messages for one page go. The connection loop and the runs it
// starts send through this alone: they do not know how a message is
// encoded, framed, queued or written, nor who is listening, so a run can be
// driven in a test by a fake that only records what it was given.
#include <span>
#include <string_view>

#include "output_stream.hpp"
#include "protocol.hpp"

// The lines one read of a program's output completed, without their line
// feeds. They may lie in the reader's buffer: they are valid only during
// the call they are passed to.
struct OutputLines {
  OutputStream stream;
  std::span<const std::string_view> lines;
};

class Outbound {
 public:
  virtual ~Outbound() = default;

  // Sends one message, whole, behind every message sent before it. A
  // message the page can no longer get is dropped without a word: the page
  // has gone and nobody needs to hear about it.
  virtual void sendMsg(const OutMessage& msg) = 0;

  // Sends msgs, in order, with nothing of anyone else's between them (a
  // start failure, its hint and its run_exit).
  virtual void sendMsgs(std::span<const OutMessage> msgs) {
    for (const OutMessage& msg : msgs) sendMsg(msg);
  }

  // The output readers' form of sendMsg: each line becomes a message of its
  // own, {"type":"stdout"|"stderr","data":<line and a line feed>}, as
  // sendMsg would send it, and they all leave together. For a page that
  // asked for batches, several lines may share one message instead.
  virtual void sendOutputLines(const OutputLines& output) = 0;

  // A run has ended: memory kept for its output may go back.
  virtual void runEnded() = 0;
};
