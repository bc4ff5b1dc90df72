#include "connection_outbound.hpp"

namespace {

const OutputLineEncoder& encoderFor(OutputStream stream) {
  static const OutputLineEncoder stdoutLines("stdout");
  static const OutputLineEncoder stderrLines("stderr");
  return stream == OutputStream::Stdout ? stdoutLines : stderrLines;
}

}  // namespace

void ConnectionOutbound::sendMsg(const OutMessage& msg) {
  conn_.send([&](std::string& queue) {
    ws::appendTextFrame(queue, expectedEncodedSize(msg), [&](std::string& out) { appendEncoded(out, msg); });
  });
}

void ConnectionOutbound::sendOutputLines(const OutputLines& output) {
  if (output.lines.empty()) return;
  const OutputLineEncoder& encoder = encoderFor(output.stream);
  conn_.send([&](std::string& queue) {
    for (const std::string_view line : output.lines) {
      ws::appendTextFrame(queue, encoder.expectedSize(line),
                          [&](std::string& out) { encoder.append(out, line); });
    }
  });
}

void ConnectionOutbound::runEnded() { conn_.releaseQueueMemory(); }
