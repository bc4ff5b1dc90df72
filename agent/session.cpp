#include "session.hpp"

#include <cstdio>
#include <string>

#include "compiler.hpp"
#include "run_input.hpp"
#include "runner.hpp"

namespace {

std::string compileSuccessText(std::chrono::nanoseconds elapsed) {
  // Whole seconds plus the nanoseconds under a second, each of which a
  // double holds exactly, rather than the whole count as one double, which
  // is exact only up to 2^53 ns: the usual duration-to-seconds conversion,
  // right for any duration, and what the text has always been made from.
  double seconds = static_cast<double>(elapsed.count() / 1'000'000'000) +
                   static_cast<double>(elapsed.count() % 1'000'000'000) / 1e9;
  char buf[64];
  std::snprintf(buf, sizeof buf, "컴파일 성공 (%.2f초)", seconds);
  return buf;
}

// Whether the compile succeeded.
bool handleCompile(Outbound& out, const std::string& code, std::string& lastExe, OwnBuildFolder* own) {
  out.sendMsg(OutMessage{.Type = "compile_start"});
  CompileResult result = compile(code, own);
  if (!result.Success) {
    out.sendMsg(OutMessage{.Type = "compile_error", .Errors = std::move(result.Errors)});
    return false;
  }
  lastExe = result.ExePath;
  out.sendMsg(OutMessage{.Type = "compile_success",
                         .Data = compileSuccessText(result.Elapsed),
                         .ExePath = std::move(result.ExePath)});
  return true;
}

void handleRun(const std::shared_ptr<Session>& session, const std::string& lastExe, bool interactive) {
  if (lastExe.empty()) {
    sendStartFailure(session->replies, session->runs, "컴파일된 파일이 없습니다\n");
    return;
  }
  // The run holds the whole session through the parts of it it uses: the
  // connection stays while the run may still send.
  startRun(lastExe, std::shared_ptr<Outbound>(session, &session->out),
           std::shared_ptr<ConnectionRuns>(session, &session->runs), interactive);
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
      session->replies.sendMsg(OutMessage{.Type = "pong"});
    } else if (request.Type == "compile") {
      // After hello, in the connection's own folder: its runs start its own
      // build, never another tab's.
      session->runs.noteCompile(handleCompile(session->replies, request.Code, lastExe,
                                              session->runs.saidHello() ? &session->ownBuild : nullptr));
    } else if (request.Type == "run") {
      // Only a page that said hello may ask for a run that reads its input.
      handleRun(session, lastExe, session->runs.saidHello() && request.Data == "stdin");
    } else if (request.Type == "hello") {
      // Answered every time; from now on the page gets what it opted into.
      // A build from before the first hello lies in the shared workspace,
      // where another tab may have replaced it: a run after hello starts
      // only a build made after it.
      if (!session->runs.saidHello()) lastExe.clear();
      session->runs.noteHello(request.Data);
      session->out.setBatches(session->runs.wantsBatches());
      session->replies.sendMsg(OutMessage{.Type = "hello", .Data = helloData()});
    } else if (request.Type == "stop") {
      // A page that never said hello may not know what a stop does, and
      // has always had no effect from it.
      if (session->runs.saidHello()) session->runs.running().stopAll();
    } else if (request.Type == "stdin") {
      if (session->runs.saidHello()) giveInput(session->runs, request.Data);
    } else if (request.Type == "stdin_end") {
      if (session->runs.saidHello()) endInput(session->runs);
    }
    // Every other type: no effect and no reply.
  }
  // Programs that read their page's input get to its end: nobody is left
  // to type.
  session->runs.running().endAllInput();
  session->conn.close();
}
