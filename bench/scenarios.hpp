#pragma once
// The scenarios: each starts its own agent, runs its rounds and returns its
// figures. The limits measure the same work on the bare pipe and socket.
#include <cstddef>
#include <cstdint>
#include <string>

#include "agent_under_test.hpp"
#include "results.hpp"

namespace bench {

struct Settings {
  int rounds = 5;
  int64_t throughputLines = 1'000'000;
  int64_t bulkLines = 200'000;  // of 1000 bytes each: 200 MB
  int64_t latencyStamps = 500;
  int64_t latencyIntervalMs = 2;
  int64_t pings = 20'000;
  int64_t pingsPerParallelConnection = 5'000;
  int parallelPingConnections = 8;
  int64_t connections = 2'000;
  int idleConnections = 200;
  int mixedConnections = 20;
  int64_t mixedLines = 10'000;
  size_t bigMessage = 8'000'000;   // the big non-compile messages, and the largest of the mix
  size_t bigCompile = 32'000'000;  // the big compile's source
  int bigWaves = 5;                // waves of the hostile mix
  std::string agentBinary;         // the Linux release build
  std::string windowsAgent;        // agent.exe, for its size only
  std::string fixturesDir;
  std::string scratch;  // a fresh directory for everything the benchmark writes
};

// A bulk line: 999 letters; with its line feed, 1000 bytes of output.
inline constexpr size_t kBulkLineLength = 999;
inline constexpr std::string_view kThroughputPrefix = "line-";

// The script that prints the throughput lines (and the bulk ones).
std::string throughputScript(const Settings& settings);
std::string bulkScript(const Settings& settings);
std::string latencyScript(const Settings& settings);

// batched: the page asks for many lines per message (scenario "<name>-batch").
ScenarioResult measureThroughput(const Settings& settings, const Installation& installation, bool batched);
ScenarioResult measureBulk(const Settings& settings, const Installation& installation, bool batched);
ScenarioResult measureLatency(const Settings& settings, const Installation& installation);
ScenarioResult measurePing(const Settings& settings, const Installation& installation);
ScenarioResult measureConnections(const Settings& settings, const Installation& installation);
ScenarioResult measureMemory(const Settings& settings, const Installation& installation);
ScenarioResult measureMixed(const Settings& settings, const Installation& installation);
ScenarioResult measureBigMessages(const Settings& settings, const Installation& installation);

// The limits, each figure named as the agent figure it bounds.
ScenarioResult measureLimits(const Settings& settings);

}  // namespace bench
