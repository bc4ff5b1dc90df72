#include "session.hpp"

#include <cstdio>
#include <string>
#include <thread>

#include "compiler.hpp"
#include "runner.hpp"

void sendMsg(ws::Connection& conn, std::mutex& mu, OutMessage msg) {
  std::lock_guard<std::mutex> lock(mu);
  std::string payload = encode(msg);
  conn.writeText(payload);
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
    if (!decode(message, request)) continue;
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
