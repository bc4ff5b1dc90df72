// Requests that need no program: pings, whole connections, and what idle
// connections cost in memory.
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "measure.hpp"
#include "processes.hpp"
#include "requests.hpp"
#include "scenarios.hpp"

namespace bench {
namespace {

// One ping and its pong; false with error set when the reply is wrong.
bool pingOnce(WsClient& client, std::string& error) {
  std::string_view text;
  if (!client.sendText(kPing)) {
    error = "ping: send failed";
    return false;
  }
  if (!nextText(client, text, error)) return false;
  // The reply is compared byte for byte, so even a pong with different spacing counts as wrong.
  if (text != kPong) {
    error = "expected pong, got " + std::string(text);
    return false;
  }
  return true;
}

// Sequential pings on each of `connections` connections at once; pings per
// second over all of them.
double parallelPingRate(int connections, int64_t pingsEach, std::string& error) {
  std::vector<std::unique_ptr<WsClient>> clients;
  for (int i = 0; i < connections; ++i) {
    // The connections are opened before the clock starts, which keeps the handshakes out of the
    // rate.
    clients.push_back(WsClient::open(kAgentPort, error));
    if (!clients.back()) return 0;
  }
  // One place for each thread and one for this function: with 8 connections, 9 arrivals open the
  // barrier. No thread pings before all of them exist, so thread creation is not measured.
  std::barrier start(connections + 1);
  std::atomic<bool> failed{false};
  std::vector<std::thread> threads;
  for (auto& client : clients) {
    // Each thread gets its own copy of the pointer. The clients outlive the threads because all
    // are joined before the vector goes.
    threads.emplace_back([&, c = client.get()] {
      start.arrive_and_wait();
      // Each thread writes its own error text, as a shared string would be a data race. Only the
      // atomic flag crosses threads, so the caller gets one general message.
      std::string threadError;
      for (int64_t i = 0; i < pingsEach; ++i) {
        if (!pingOnce(*c, threadError)) {
          failed = true;
          return;
        }
      }
    });
  }
  start.arrive_and_wait();
  const int64_t begin = monotonicNs();
  for (std::thread& t : threads) t.join();
  // The time runs until the slowest thread is done. With 8 connections of 5,000 pings each, 40,000
  // pings in 0.5 s make 80,000 per second.
  const int64_t elapsed = monotonicNs() - begin;
  if (failed) error = "a parallel ping failed";
  return static_cast<double>(pingsEach * connections) / (static_cast<double>(elapsed) / 1e9);
}

// connect, handshake, ping, close frame, and the agent's close echo and end of stream.
bool fullConnection(std::string& error) {
  std::unique_ptr<WsClient> client = WsClient::open(kAgentPort, error);
  if (!client || !pingOnce(*client, error)) return false;
  if (!client->sendClose()) {
    error = "close: send failed";
    return false;
  }
  if (!client->waitForEnd()) {
    error = "close: data after the close frame";
    return false;
  }
  return true;
}

}  // namespace

// One agent and one sequential connection serve all rounds. If the agent does not start, the
// result has an error and no figures; if only the connection fails, the figures are there without
// rounds.
ScenarioResult measurePing(const Settings& settings, const Installation& installation) {
  ScenarioResult result{"ping", {}, {}, {}};
  Figure p50{"ping round trip p50", "us", Better::Lower, {}, Goal{Better::Lower, 10}, {}, {}};
  Figure p99{"ping round trip p99", "us", Better::Lower, {}, Goal{Better::Lower, 50}, {}, {}};
  Figure rate{"pings per second over " + std::to_string(settings.parallelPingConnections) + " connections",
              "pings/s",
              Better::Higher,
              {},
              {},
              {},
              {}};
  std::unique_ptr<RunningAgent> agent = RunningAgent::start(installation, result.error);
  if (!agent) return result;
  std::unique_ptr<WsClient> client = WsClient::open(kAgentPort, result.error);
  for (int round = 0; round < settings.rounds && client && result.error.empty(); ++round) {
    std::vector<double> trips;
    // Reserving before the meter starts keeps the vector's growth out of the client's CPU time.
    trips.reserve(static_cast<size_t>(settings.pings));
    RoundMeter meter(agent->pid());
    for (int64_t i = 0; i < settings.pings; ++i) {
      const int64_t start = monotonicNs();
      if (!pingOnce(*client, result.error)) break;
      // Nanoseconds to microseconds: a trip of 12,500 ns is stored as 12.5.
      trips.push_back(static_cast<double>(monotonicNs() - start) / 1e3);
    }
    if (result.error.empty()) {
      // This runs before meter.finish(), so the round's cost covers the sequential and the
      // parallel pings together.
      rate.rounds.push_back(parallelPingRate(settings.parallelPingConnections,
                                             settings.pingsPerParallelConnection, result.error));
    }
    // The meter stops before the percentiles are worked out, so that work is not charged to the
    // client.
    result.costs.push_back(meter.finish());
    p50.rounds.push_back(percentile(trips, 50));
    p99.rounds.push_back(percentile(trips, 99));
  }
  result.figures = {p50, p99, rate};
  return result;
}

ScenarioResult measureConnections(const Settings& settings, const Installation& installation) {
  ScenarioResult result{"connections", {}, {}, {}};
  Figure rate{"connect + handshake + ping + close, sequential",
              "conn/s",
              Better::Higher,
              {},
              Goal{Better::Higher, 20'000},
              {},
              {}};
  std::unique_ptr<RunningAgent> agent = RunningAgent::start(installation, result.error);
  for (int round = 0; round < settings.rounds && agent && result.error.empty(); ++round) {
    RoundMeter meter(agent->pid());
    const int64_t start = monotonicNs();
    // The loop watches the error text, not the return value, so the first failed connection ends
    // the round and, through the outer test, the scenario.
    for (int64_t i = 0; i < settings.connections && result.error.empty(); ++i) fullConnection(result.error);
    const int64_t elapsed = monotonicNs() - start;
    result.costs.push_back(meter.finish());
    // With the default 2,000 connections, a round of 0.1 s gives 20,000 per second, exactly the
    // goal.
    rate.rounds.push_back(static_cast<double>(settings.connections) / (static_cast<double>(elapsed) / 1e9));
  }
  result.figures = {rate};
  return result;
}

ScenarioResult measureMemory(const Settings& settings, const Installation& installation) {
  using namespace std::chrono_literals;
  ScenarioResult result{"memory", {}, {}, {}};
  Figure idle{"resident memory, idle", "MiB", Better::Lower, {}, Goal{Better::Lower, 1.5}, {}, {}};
  Figure busy{"resident memory with " + std::to_string(settings.idleConnections) + " idle connections",
              "MiB",
              Better::Lower,
              {},
              Goal{Better::Lower, 6},
              {},
              {}};
  for (int round = 0; round < settings.rounds && result.error.empty(); ++round) {
    // A fresh agent each round: "idle" means nothing has happened yet.
    std::unique_ptr<RunningAgent> agent = RunningAgent::start(installation, result.error);
    if (!agent) break;
    std::this_thread::sleep_for(100ms);
    // KiB to MiB: 1536 KiB is 1.5, the idle goal. This is read before any client connects.
    idle.rounds.push_back(static_cast<double>(statusKiB(agent->pid(), "VmRSS")) / 1024.0);
    // Started after the idle reading, so the cost and the peak belong to opening and holding the
    // connections.
    RoundMeter meter(agent->pid());
    // Holds every connection open until the busy reading is taken. Declared after the agent, it is
    // destroyed first, so the clients go before the agent does.
    std::vector<std::unique_ptr<WsClient>> clients;
    for (int i = 0; i < settings.idleConnections && result.error.empty(); ++i) {
      clients.push_back(WsClient::open(kAgentPort, result.error));
      // A ping and its pong show that the agent has really taken up the connection before it
      // counts as idle.
      if (clients.back()) pingOnce(*clients.back(), result.error);
    }
    std::this_thread::sleep_for(100ms);
    busy.rounds.push_back(static_cast<double>(statusKiB(agent->pid(), "VmRSS")) / 1024.0);
    result.costs.push_back(meter.finish());
  }
  result.figures = {idle, busy};
  return result;
}

}  // namespace bench
