// Program output through the agent: many short lines, long lines, and the
// delay of single lines.
#include <charconv>
#include <memory>

#include "measure.hpp"
#include "requests.hpp"
#include "scenarios.hpp"

namespace bench {
namespace {

// An agent with one connection on which source has been compiled.
struct Stage {
  // Keep this order: members are destroyed in reverse, so the connection goes before the agent it
  // talks to.
  std::unique_ptr<RunningAgent> agent;
  std::unique_ptr<WsClient> client;
};

// With batched, the page first asks for batches, as a page that can take
// them does; an agent without them still answers, one line per message.
std::string prepare(const Installation& installation, const std::string& source, Stage& stage,
                    bool batched = false) {
  std::string error;
  stage.agent = RunningAgent::start(installation, error);
  if (!stage.agent) return error;
  stage.client = WsClient::open(kAgentPort, error);
  if (!stage.client) return error;
  // False with no error only means that the agent does not batch, and the work goes on. Only a
  // failed exchange stops here.
  if (batched && !askForBatches(*stage.client, error) && !error.empty()) return error;
  // An empty text means the stage is ready. After any error the client may be null, so callers
  // test the text before they use the stage.
  return compileOn(*stage.client, source);
}

// attachLimits matches on this name, so "throughput-batch" needs limits of its own, apart from
// those of "throughput".
std::string scenarioName(const char* base, bool batched) {
  return batched ? std::string(base) + "-batch" : base;
}

void appendNumber(std::string& out, int64_t value) {
  // A 64-bit value takes at most 20 characters with its sign, so the conversion always fits.
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, static_cast<size_t>(end - digits));
}

double seconds(int64_t ns) { return static_cast<double>(ns) / 1e9; }

}  // namespace

std::string throughputScript(const Settings& settings) {
  return "lines " + std::to_string(settings.throughputLines) + " " + std::string(kThroughputPrefix) + "\n";
}

std::string bulkScript(const Settings& settings) {
  // The first escape puts a backslash and an n into the script as two characters; the last one is
  // a real line feed that ends the script line.
  return "outrep " + std::to_string(settings.bulkLines) + " " + std::string(kBulkLineLength, 'a') + "\\n\n";
}

std::string latencyScript(const Settings& settings) {
  return "stamp " + std::to_string(settings.latencyStamps) + " " +
         std::to_string(settings.latencyIntervalMs) + "\n";
}

ScenarioResult measureThroughput(const Settings& settings, const Installation& installation, bool batched) {
  ScenarioResult result{scenarioName("throughput", batched), {}, {}, {}};
  Figure rate{
      "lines per second, run to run_exit", "lines/s", Better::Higher, {}, Goal{Better::Higher, 5e6}, {}, {}};
  Figure cpu{"agent CPU per line", "ns", Better::Lower, {}, Goal{Better::Lower, 150}, {}, {}};
  Figure first{"time to the first line", "us", Better::Lower, {}, {}, {}, {}};
  Stage stage;
  // The program is compiled once, outside the measured time; each round only sends another run
  // request on the same connection.
  result.error = prepare(installation, throughputScript(settings), stage, batched);
  const int64_t count = settings.throughputLines;
  // Builds line i in the caller's scratch string, so 7 gives "line-7", and reuses its memory from
  // line to line. The returned view is valid only until the next call.
  const auto expected = [](int64_t i, std::string& line) -> std::string_view {
    line.assign(kThroughputPrefix);
    appendNumber(line, i);
    return line;
  };
  for (int round = 0; round < settings.rounds && result.error.empty(); ++round) {
    RoundMeter meter(stage.agent->pid());
    const int64_t start = monotonicNs();
    int64_t firstLine = start;
    if (!stage.client->sendText(kRun)) result.error = "run: send failed";
    if (result.error.empty())
      result.error = expectRunLines(*stage.client, count, batched, firstLine, expected);
    // The clock is read before meter.finish(), so the time for reading the agent's counters does
    // not lower the rate.
    const int64_t elapsed = monotonicNs() - start;
    const RoundCost cost = meter.finish();
    result.costs.push_back(cost);
    // A million lines in 0.2 s make 5,000,000 per second, the goal.
    rate.rounds.push_back(static_cast<double>(count) / seconds(elapsed));
    // Milliseconds to nanoseconds, then per line: 150 ms of agent CPU over a million lines is 150
    // ns each.
    cpu.rounds.push_back(cost.agentCpuMs * 1e6 / static_cast<double>(count));
    first.rounds.push_back(static_cast<double>(firstLine - start) / 1e3);
  }
  result.figures = {rate, cpu, first};
  return result;
}

ScenarioResult measureBulk(const Settings& settings, const Installation& installation, bool batched) {
  ScenarioResult result{scenarioName("bulk", batched), {}, {}, {}};
  Figure rate{"MB of output per second (1000-byte lines)",
              "MB/s",
              Better::Higher,
              {},
              Goal{Better::Higher, 800},
              {},
              {}};
  Figure cpu{"agent CPU per MB", "ms", Better::Lower, {}, Goal{Better::Lower, 1}, {}, {}};
  Stage stage;
  result.error = prepare(installation, bulkScript(settings), stage, batched);
  // All bulk lines are the same, so one string is built up front and the checker ignores its
  // arguments. It must match the letters in bulkScript.
  const std::string line(kBulkLineLength, 'a');
  const auto expected = [&](int64_t, std::string&) -> std::string_view { return line; };
  // Counts the program's output with its line feeds, not the JSON around it: 200,000 lines of
  // 1,000 bytes are 200 MB.
  const double megabytes = static_cast<double>(settings.bulkLines) * (kBulkLineLength + 1) / 1e6;
  for (int round = 0; round < settings.rounds && result.error.empty(); ++round) {
    RoundMeter meter(stage.agent->pid());
    const int64_t start = monotonicNs();
    int64_t firstLine = start;
    if (!stage.client->sendText(kRun)) result.error = "run: send failed";
    if (result.error.empty())
      result.error = expectRunLines(*stage.client, settings.bulkLines, batched, firstLine, expected);
    const int64_t elapsed = monotonicNs() - start;
    const RoundCost cost = meter.finish();
    result.costs.push_back(cost);
    rate.rounds.push_back(megabytes / seconds(elapsed));
    // 200 ms of agent CPU for those 200 MB would be 1 ms per MB, the goal.
    cpu.rounds.push_back(cost.agentCpuMs / megabytes);
  }
  result.figures = {rate, cpu};
  return result;
}

namespace {

// Arrival minus write time of each stamp line, in microseconds; an error
// text when a message is not the next stamp.
std::string collectStampDelays(WsClient& client, int64_t count, std::vector<double>& delaysUs) {
  constexpr std::string_view head = R"({"type":"stdout","data":")";
  std::string error;
  std::string_view text;
  for (int64_t i = 0; i < count; ++i) {
    if (!nextText(client, text, error)) return error;
    // Taken as soon as the message is in, so parsing it does not add to the delay.
    const int64_t arrived = monotonicNs();
    int64_t written = 0;
    const char* digits = text.data() + head.size();
    // The number is parsed only once the head and tail match. from_chars stops at the first
    // character that is not a digit, so the tail need not be cut off.
    if (!text.starts_with(head) || !text.ends_with(R"(\n"})") ||
        std::from_chars(digits, text.data() + text.size(), written).ec != std::errc()) {
      return "not a stamp line: " + std::string(text);
    }
    // The subtraction holds only if the program stamps its lines from the same clock that
    // monotonicNs reads. A stamp 25,000 ns before arrival is stored as 25.
    delaysUs.push_back(static_cast<double>(arrived - written) / 1e3);
  }
  // Reading run_exit also leaves nothing of this run on the connection, so the next round starts
  // with its own first stamp.
  if (!nextText(client, text, error)) return error;
  if (text != kRunExit) return "expected run_exit, got " + std::string(text);
  return {};
}

}  // namespace

ScenarioResult measureLatency(const Settings& settings, const Installation& installation) {
  ScenarioResult result{"latency", {}, {}, {}};
  Figure p50{"line delay p50 (write to arrival)", "us", Better::Lower, {}, Goal{Better::Lower, 25}, {}, {}};
  Figure p99{"line delay p99", "us", Better::Lower, {}, Goal{Better::Lower, 120}, {}, {}};
  Stage stage;
  // Batches are not asked for, because collectStampDelays expects one stamp in each message.
  result.error = prepare(installation, latencyScript(settings), stage);
  for (int round = 0; round < settings.rounds && result.error.empty(); ++round) {
    // Fresh for each round: the percentiles are taken per round, and the report then shows the
    // median of those, not a percentile over all stamps.
    std::vector<double> delays;
    RoundMeter meter(stage.agent->pid());
    if (!stage.client->sendText(kRun)) result.error = "run: send failed";
    if (result.error.empty())
      result.error = collectStampDelays(*stage.client, settings.latencyStamps, delays);
    result.costs.push_back(meter.finish());
    p50.rounds.push_back(percentile(delays, 50));
    p99.rounds.push_back(percentile(delays, 99));
  }
  result.figures = {p50, p99};
  return result;
}

}  // namespace bench
