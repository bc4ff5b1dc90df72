#include "connection_outbound.hpp"

namespace {

const OutputLineEncoder& encoderFor(OutputStream stream) {
  static const OutputLineEncoder stdoutLines("stdout");
  static const OutputLineEncoder stderrLines("stderr");
  return stream == OutputStream::Stdout ? stdoutLines : stderrLines;
}

void appendMessageFrame(std::string& queue, const OutMessage& msg) {
  ws::appendTextFrame(queue, expectedEncodedSize(msg), [&](std::string& out) { appendEncoded(out, msg); });
}

}  // namespace

// Of the loop's replies only pong and hello go ahead of what waits: they
// say nothing about a run, so overtaking its lines changes no meaning, and
// they keep their order between them (a page tells an agent without hello
// by the pong that comes first). Everything else keeps its place among
// the runs' messages.
ws::Sender ConnectionOutbound::senderFor(const OutMessage& msg) const {
  if (sender_ == ws::Sender::Loop && (msg.Type == "pong" || msg.Type == "hello"))
    return ws::Sender::LoopAhead;
  return sender_;
}

void ConnectionOutbound::sendMsg(const OutMessage& msg) {
  conn_.send([&](std::string& queue) { appendMessageFrame(queue, msg); }, senderFor(msg));
}

void ConnectionOutbound::sendMsgs(std::span<const OutMessage> msgs) {
  conn_.send(
      [&](std::string& queue) {
        for (const OutMessage& msg : msgs) appendMessageFrame(queue, msg);
      },
      sender_);
}

void ConnectionOutbound::sendOutputLines(const OutputLines& output) {
  if (output.lines.empty()) return;
  const OutputLineEncoder& encoder = encoderFor(output.stream);
  if (!batches_) {
    conn_.send(
        [&](std::string& queue) {
          for (const std::string_view line : output.lines) {
            ws::appendTextFrame(queue, encoder.expectedSize(line),
                                [&](std::string& out) { encoder.append(out, line); });
          }
        },
        sender_);
    return;
  }
  conn_.send(
      [&](std::string& queue) {
        std::span<const std::string_view> rest = output.lines;
        while (!rest.empty()) {
          const std::span<const std::string_view> batch = rest.first(linesInNextBatch(rest));
          ws::appendTextFrame(queue, encoder.expectedBatchSize(batch),
                              [&](std::string& out) { encoder.appendBatch(out, batch); });
          rest = rest.subspan(batch.size());
        }
      },
      sender_);
}

void ConnectionOutbound::runEnded() { conn_.releaseQueueMemory(); }
