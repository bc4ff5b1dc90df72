#include "runner.hpp"

#include <optional>
#include <utility>
#include <vector>

#include "notices.hpp"
#include "text.hpp"
#include "workspace.hpp"

namespace {

// After hello, the limit ends the whole run, as a stop does; before, only
// the program.
std::shared_ptr<Subprocess> makeRun(const std::string& exePath, Outbound& out, const ConnectionRuns& runs,
                                    std::chrono::steady_clock::duration timeLimit, bool interactive) {
  return Subprocess::create(Subprocess::Options{
      .request =
          platform::SpawnRequest{
              exePath, {}, {}, platform::OutputMode::Separate, builtFile(exePath), interactive},
      .timeLimit = timeLimit,
      .endTreeAtLimit = runs.helloFlag(),
      .lines = &out,
  });
}

const char* exitReason(EndedBy by) {
  switch (by) {
    case EndedBy::TimeLimit:
      return "time_limit";
    case EndedBy::Stop:
      return "stopped";
    case EndedBy::Itself:
      break;
  }
  return "";
}

// The run, from start to run_exit, on the thread that started it. It is in
// runs' set already, so that a stop that comes before the program starts
// still ends it.
void supervise(Subprocess& run, SubprocessSet::Id id, Outbound& out, ConnectionRuns& runs) {
  if (std::optional<platform::StartFailure> failed = run.start()) {
    runs.running().remove(id);
    sendStartFailure(out, runs, failed->reason.error + "\n", failed->hint);
    return;
  }
  run.readOutput();
  const Subprocess::End end = run.finish();
  runs.running().remove(id);
  out.sendMsg(OutMessage{.Type = "run_exit",
                         .Data = runs.saidHello() ? exitReason(end.status.by) : "",
                         .Code = end.status.code});
  out.runEnded();
}

}  // namespace

void ConnectionRuns::noteHello(std::string_view words) {
  bool batch = false;
  for (const std::string_view word : text::splitWords(words)) {
    if (word == "batch") batch = true;
  }
  batch_ = batch;
  hello_ = true;
}

void sendStartFailure(Outbound& out, const ConnectionRuns& runs, const std::string& text,
                      const std::string& hint) {
  std::vector<OutMessage> messages{OutMessage{.Type = "stderr", .Data = text}};
  sayStartHint(messages, runStartHint(hint, runs.lastCompileFailed()));
  if (runs.saidHello()) messages.push_back(OutMessage{.Type = "run_exit", .Data = kStartFailed, .Code = -1});
  out.sendMsgs(messages);
}

void runProgram(const std::string& exePath, Outbound& out, ConnectionRuns& runs,
                std::chrono::steady_clock::duration timeLimit, bool interactive) {
  const std::shared_ptr<Subprocess> run = makeRun(exePath, out, runs, timeLimit, interactive);
  const SubprocessSet::Id id = runs.running().add(run);
  supervise(*run, id, out, runs);
}

void startRun(const std::string& exePath, const std::shared_ptr<Outbound>& out,
              const std::shared_ptr<ConnectionRuns>& runs, bool interactive) {
  // In the set before the thread is asked for: the page may stop the run
  // right after asking for it.
  std::shared_ptr<Subprocess> run = makeRun(exePath, *out, *runs, kMaxRunTime, interactive);
  const SubprocessSet::Id id = runs->running().add(run);
  Result<> started =
      platform::startDetachedThread([out, runs, run, id] { supervise(*run, id, *out, *runs); });
  if (started.ok()) return;
  // No thread for the run: the program is not started, and the page hears
  // why, as from any other failed start.
  runs->running().remove(id);
  sendStartFailure(*out, *runs, "start " + exePath + ": " + started.error + "\n");
}
