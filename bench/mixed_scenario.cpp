// Many pages at once: every connection compiles at the same moment, then
// every connection runs at the same moment. The workspace is one directory
// shared by all connections, so they all compile the same source and every
// run finds the same program. Concurrent compiles still trip over each
// other in that directory (one deletes the output another has just built,
// or truncates the source another compiler is reading), so between the two
// phases each connection whose compile failed compiles again on its own,
// and one last lone compile makes sure the program was built from the
// whole source. Those compiles are counted as retries.
#include <atomic>
#include <barrier>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "measure.hpp"
#include "requests.hpp"
#include "scenarios.hpp"

namespace bench {
namespace {

constexpr std::string_view kMixedPrefix = "m";

struct Tally {
  std::atomic<int64_t> messages{0};
  std::atomic<int64_t> retries{0};
  std::mutex mu;
  std::string error;

  void fail(const std::string& text) {
    std::lock_guard<std::mutex> lock(mu);
    if (error.empty()) error = text;
  }
};

// Reads the replies to one compile; true when it succeeded. A failed build
// (another connection's compile removed the output under it) is a lost race.
bool compileAttempt(WsClient& client, const std::string& request, Tally& tally) {
  std::string error;
  std::string_view text;
  if (!client.sendText(request) || !nextText(client, text, error) || text != R"({"type":"compile_start"})") {
    tally.fail("compile: no compile_start " + error);
    return false;
  }
  if (!nextText(client, text, error)) {
    tally.fail("compile: " + error);
    return false;
  }
  tally.messages += 2;
  if (text.starts_with(R"({"type":"compile_success")")) return true;
  if (!text.starts_with(R"({"type":"compile_error")")) tally.fail("compile: unexpected " + std::string(text));
  return false;
}

// Runs the program and checks every line and run_exit.
void runAndCheck(WsClient& client, int64_t lines, Tally& tally) {
  if (!client.sendText(kRun)) {
    tally.fail("run: send failed");
    return;
  }
  std::string error;
  std::string_view text;
  std::string expected;
  for (int64_t i = 1; i <= lines + 1; ++i) {
    if (!nextText(client, text, error)) {
      tally.fail("run: " + error);
      return;
    }
    expected =
        i <= lines ? stdoutMessage(std::string(kMixedPrefix) + std::to_string(i)) : std::string(kRunExit);
    if (text != expected) {
      tally.fail("run: expected " + expected + ", got " + std::string(text.substr(0, 200)));
      return;
    }
    ++tally.messages;
  }
}

}  // namespace

ScenarioResult measureMixed(const Settings& settings, const Installation& installation) {
  ScenarioResult result{"mixed", {}, {}, {}};
  const std::string connections = std::to_string(settings.mixedConnections);
  Figure wall{
      connections + " connections compile, then run " + std::to_string(settings.mixedLines) + " lines each",
      "ms",
      Better::Lower,
      {},
      {},
      {},
      {}};
  Figure messages{"messages received, all checked", "msgs", Better::Higher, {}, {}, {}, {}};
  Figure retries{"lone compiles after the concurrent ones", "compiles", Better::Lower, {}, {}, {}, {}};
  std::unique_ptr<RunningAgent> agent = RunningAgent::start(installation, result.error);
  const std::string request =
      compileRequest("lines " + std::to_string(settings.mixedLines) + " " + std::string(kMixedPrefix) + "\n");
  for (int round = 0; round < settings.rounds && agent && result.error.empty(); ++round) {
    std::vector<std::unique_ptr<WsClient>> clients;
    for (int i = 0; i < settings.mixedConnections && result.error.empty(); ++i) {
      clients.push_back(WsClient::open(kAgentPort, result.error));
    }
    if (!result.error.empty()) break;
    Tally tally;
    std::vector<char> compiled(clients.size(), 0);
    std::barrier phase(settings.mixedConnections + 1);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < clients.size(); ++i) {
      threads.emplace_back([&, i] {
        phase.arrive_and_wait();  // all compile at once
        compiled[i] = compileAttempt(*clients[i], request, tally) ? 1 : 0;
        phase.arrive_and_wait();  // the lone compiles happen here
        phase.arrive_and_wait();  // all run at once
        runAndCheck(*clients[i], settings.mixedLines, tally);
      });
    }
    RoundMeter meter(agent->pid());
    phase.arrive_and_wait();
    const int64_t begin = monotonicNs();
    phase.arrive_and_wait();
    for (size_t i = 0; i < clients.size(); ++i) {
      if (compiled[i] != 0) continue;
      ++tally.retries;
      if (!compileAttempt(*clients[i], request, tally)) tally.fail("a lone compile failed");
    }
    ++tally.retries;
    if (!compileAttempt(*clients[0], request, tally)) tally.fail("the last lone compile failed");
    phase.arrive_and_wait();
    for (std::thread& t : threads) t.join();
    const int64_t elapsed = monotonicNs() - begin;
    result.costs.push_back(meter.finish());
    result.error = tally.error;
    wall.rounds.push_back(static_cast<double>(elapsed) / 1e6);
    messages.rounds.push_back(static_cast<double>(tally.messages.load()));
    retries.rounds.push_back(static_cast<double>(tally.retries.load()));
  }
  result.figures = {wall, messages, retries};
  return result;
}

}  // namespace bench
