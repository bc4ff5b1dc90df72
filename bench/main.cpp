// agent-bench: starts the built agent as a user does and measures how fast
// and how small it is. docs/benchmark.md explains every figure.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "processes.hpp"
#include "report.hpp"
#include "scenarios.hpp"

namespace {

using namespace bench;

constexpr const char* kUsage =
    "usage: agent-bench [--quick] [--rounds N] [--json FILE] [--only a,b,...] [--agent PATH]\n"
    "                   [--fixtures DIR] [--windows-agent PATH] [--scratch DIR]\n"
    "scenarios: throughput bulk latency ping connections memory mixed big limits\n";

struct Options {
  bool quick = false;
  int rounds = 0;  // 0: the mode's default
  std::string jsonPath;
  // Scenario names to run; empty runs them all. Names must match the table in main exactly, so
  // "throughput" does not bring in "throughput-batch".
  std::set<std::string> only;
  Settings settings;
};

// Sizes for a run that only shows that everything still works.
void makeQuick(Settings& s) {
  s.rounds = 2;
  s.throughputLines = 100'000;
  s.bulkLines = 20'000;
  s.latencyStamps = 100;
  s.pings = 2'000;
  s.pingsPerParallelConnection = 500;
  s.connections = 300;
  s.mixedLines = 1'000;
  s.bigWaves = 2;
}

// Default paths start from the directory of the running executable, so they hold from any working
// directory. On false, main prints the usage and exits with 2.
bool parseOptions(int argc, char** argv, Options& options) {
  const std::string home = ownDirectory();  // build/<preset>/bench
  Settings& s = options.settings;
  s.agentBinary = home + "/../agent";
  s.fixturesDir = home + "/../fixtures";
  s.windowsAgent = home + "/../../windows/agent.exe";
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // An option in last place has no value, so its branch is passed over and it ends in the final
    // else as an error.
    const bool hasValue = i + 1 < argc;
    if (arg == "--quick") {
      options.quick = true;
    } else if (arg == "--rounds" && hasValue) {
      // atoi gives 0 for text that is no number, so the check below turns that away along with
      // zero and negative counts.
      options.rounds = std::atoi(argv[++i]);
      if (options.rounds < 1) return false;
    } else if (arg == "--json" && hasValue) {
      options.jsonPath = argv[++i];
    } else if (arg == "--only" && hasValue) {
      std::istringstream list(argv[++i]);
      for (std::string name; std::getline(list, name, ',');) options.only.insert(name);
    } else if (arg == "--agent" && hasValue) {
      s.agentBinary = argv[++i];
    } else if (arg == "--fixtures" && hasValue) {
      s.fixturesDir = argv[++i];
    } else if (arg == "--windows-agent" && hasValue) {
      s.windowsAgent = argv[++i];
    } else if (arg == "--scratch" && hasValue) {
      s.scratch = argv[++i];
    } else {
      return false;
    }
  }
  // Applied after the loop so that an explicit --rounds wins in either order: "--rounds 5 --quick"
  // runs 5 rounds of the small sizes, not 2.
  if (options.quick) makeQuick(s);
  if (options.rounds > 0) s.rounds = options.rounds;
  return true;
}

// The size in MB (10^6 bytes) of binary after strip, as it would ship.
std::vector<double> strippedMegabytes(const std::string& strip, const std::string& binary,
                                      const std::string& scratch) {
  // A binary that is absent, or that strip fails on, gives an empty list: its figure then has no
  // rounds, and the scenario gets no error.
  if (fileSize(binary) < 0) return {};
  const std::string out = scratch + "/stripped-" + std::filesystem::path(binary).filename().string();
  Spawn spawn;
  // The result goes to a file in scratch, so the binary being measured stays as built.
  spawn.argv = {strip, "-o", out, binary};
  std::string error;
  if (runProcess(spawn, error) != 0) return {};
  // 1,500,000 bytes come out as 1.5.
  return {static_cast<double>(fileSize(out)) / 1e6};
}

void addSizes(const Settings& settings, ScenarioResult& memory) {
  Figure linux{"stripped Linux binary", "MB", Better::Lower, {}, Goal{Better::Lower, 1.5}, {}, {}};
  linux.rounds = strippedMegabytes("strip", settings.agentBinary, settings.scratch);
  Figure windows{"stripped agent.exe", "MB", Better::Lower, {}, Goal{Better::Lower, 2.5}, {}, {}};
  windows.rounds = strippedMegabytes("x86_64-w64-mingw32-strip", settings.windowsAgent, settings.scratch);
  memory.figures.push_back(linux);
  memory.figures.push_back(windows);
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!parseOptions(argc, argv, options)) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  Settings& settings = options.settings;
  bool ownScratch = false;
  if (settings.scratch.empty()) {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/agent-bench-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
      std::perror("mkdtemp");
      return 1;
    }
    settings.scratch = pattern;
    // Only a directory made here is removed at the end; one given with --scratch is kept with its
    // contents.
    ownScratch = true;
  }
  Installation installation;
  if (std::string error =
          install(settings.agentBinary, settings.fixturesDir, settings.scratch + "/install", installation);
      !error.empty()) {
    std::fprintf(stderr, "agent-bench: %s\n", error.c_str());
    return 1;
  }

  using Measure = std::function<ScenarioResult()>;
  // The order here is the order of running and of the results. The lambdas hold references to
  // settings and installation, and nothing is measured until the loop calls them.
  const std::vector<std::pair<std::string, Measure>> scenarios = {
      {"throughput", [&] { return measureThroughput(settings, installation, false); }},
      {"throughput-batch", [&] { return measureThroughput(settings, installation, true); }},
      {"bulk", [&] { return measureBulk(settings, installation, false); }},
      {"bulk-batch", [&] { return measureBulk(settings, installation, true); }},
      {"latency", [&] { return measureLatency(settings, installation); }},
      {"ping", [&] { return measurePing(settings, installation); }},
      {"connections", [&] { return measureConnections(settings, installation); }},
      {"memory",
       [&] {
         // The binary sizes join the memory result, so an --only list without "memory" skips the
         // stripping too.
         ScenarioResult memory = measureMemory(settings, installation);
         addSizes(settings, memory);
         return memory;
       }},
      {"mixed", [&] { return measureMixed(settings, installation); }},
      {"big", [&] { return measureBigMessages(settings, installation); }},
      {"limits", [&] { return measureLimits(settings); }},
  };
  std::vector<ScenarioResult> results;
  for (const auto& [name, measure] : scenarios) {
    if (!options.only.empty() && options.only.count(name) == 0) continue;
    // Progress goes to stderr, which leaves stdout with nothing but the table.
    std::fprintf(stderr, "agent-bench: %s...\n", name.c_str());
    results.push_back(measure());
  }
  // Has to wait for the loop to end, as it works on the results of all the scenarios that ran.
  attachLimits(results);

  std::fputs(formatTable(results).c_str(), stdout);
  if (!options.jsonPath.empty()) {
    std::ofstream(options.jsonPath) << formatJson(results, options.quick, settings.rounds);
  }
  if (ownScratch) {
    // With an error_code, a failed cleanup neither throws nor changes the exit status.
    std::error_code ec;
    std::filesystem::remove_all(settings.scratch, ec);
  }
  // Checked last, so a failed scenario still leaves the table and the JSON of everything that ran
  // before the exit status becomes 1.
  for (const ScenarioResult& result : results) {
    if (!result.error.empty()) return 1;
  }
  return 0;
}
