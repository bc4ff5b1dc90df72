#include "session.hpp"

#include <cstdio>
#include <string>
#include <thread>

#include "compiler.hpp"
#include "runner.hpp"

namespace {

size_t quotedFieldSize(std::string_view keyWithSeparator, const std::string& value) {
  return value.empty() ? 0 : keyWithSeparator.size() + value.size() + 2;
}

// The size of the message's JSON text when nothing in it needs escaping,
// which is nearly always its size.
size_t unescapedSize(const OutMessage& msg) {
  return std::string_view("{\"type\":}").size() + msg.Type.size() + 2 +
         quotedFieldSize(",\"data\":", msg.Data) + quotedFieldSize(",\"errors\":", msg.Errors) +
         quotedFieldSize(",\"exe_path\":", msg.ExePath) + (msg.Code != 0 ? std::string_view(",\"code\":").size() + 20 : 0);
}

}  // namespace

void sendMsg(ws::Connection& conn, std::mutex& mu, OutMessage msg) {
  conn.send(mu, [&](std::string& queue) {
    ws::appendTextFrame(queue, unescapedSize(msg), [&](std::string& out) { appendEncoded(out, msg); });
  });
}

OutputStream::OutputStream(std::string_view type) : messagePrefix("{\"type\":") {
  appendJsonString(messagePrefix, type);
  messagePrefix += ",\"data\":";
}

void appendOutputLineFrame(std::string& queue, const OutputStream& stream, std::string_view line) {
  // The prefix, the quoted line, the escaped line feed and the closing brace.
  const size_t expected = stream.messagePrefix.size() + line.size() + 5;
  ws::appendTextFrame(queue, expected, [&](std::string& out) {
    out.append(stream.messagePrefix);
    appendJsonString(out, line);
    // The data is the line and a line feed: the line feed's escape goes
    // inside the string, before the closing quote that appendJsonString wrote.
    out.pop_back();
    out.append("\\n\"}");
  });
}

namespace {

std::string compileSuccessText(std::chrono::nanoseconds elapsed) {
  double seconds = static_cast<double>(elapsed.count() / 1'000'000'000) +
                   static_cast<double>(elapsed.count() % 1'000'000'000) / 1e9;
  char buf[64];
  std::snprintf(buf, sizeof buf, "컴파일 성공 (%.2f초)", seconds);
  return buf;
}

void handleCompile(Session& s, const std::string& code, std::string& lastExe) {
  sendMsg(s.conn, s.mu, OutMessage{"compile_start", {}, {}, {}, 0});
  CompileResult result = compile(code);
  if (!result.Success) {
    sendMsg(s.conn, s.mu, OutMessage{"compile_error", {}, std::move(result.Errors), {}, 0});
    return;
  }
  lastExe = result.ExePath;
  sendMsg(s.conn, s.mu,
          OutMessage{"compile_success", compileSuccessText(result.Elapsed), {}, std::move(result.ExePath), 0});
}

void handleRun(const std::shared_ptr<Session>& session, const std::string& lastExe) {
  if (lastExe.empty()) {
    sendMsg(session->conn, session->mu, OutMessage{"stderr", "컴파일된 파일이 없습니다\n", {}, {}, 0});
    return;
  }
  startRun(lastExe, session);
}

}  // namespace

void runConnectionLoop(const std::shared_ptr<Session>& session) {
  std::string lastExe;
  std::string message;
  while (session->conn.readMessage(message)) {
    InMessage request;
    const bool decoded = decode(message, request);
    // The text is not needed once decoded: a big one is not held beside its
    // decoded source through the compile, nor until the next message.
    std::string().swap(message);
    if (!decoded) continue;
    if (request.Type == "ping") {
      sendMsg(session->conn, session->mu, OutMessage{"pong", {}, {}, {}, 0});
    } else if (request.Type == "compile") {
      handleCompile(*session, request.Code, lastExe);
    } else if (request.Type == "run") {
      handleRun(session, lastExe);
    }
    // "stop" and every other type: no effect and no reply.
  }
  session->conn.close();
}
