#pragma once
// What the scenarios measure and how it is summed up: each scenario runs
// several rounds; every figure, and the cost of each round to the agent and
// to this client, is reported as the median over the rounds.
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace bench {

// What one round cost: the agent's CPU time and peak resident size during
// the measured interval, and this client's CPU time over the same interval.
struct RoundCost {
  double agentCpuMs = 0;
  double agentPeakRssMiB = 0;
  double clientCpuMs = 0;
};

// Measures the cost of one round: construct right before the measured
// interval starts, call finish() right after it ends.
class RoundMeter {
 public:
  explicit RoundMeter(pid_t agent);
  RoundCost finish() const;

 private:
  pid_t agent_;
  int64_t agentCpuStart_;
  int64_t clientCpuStart_;
};

enum class Better { Higher, Lower };

struct Goal {
  Better better = Better::Higher;
  double bound = 0;  // the figure must reach this (Higher) or stay within it (Lower)
};

struct Figure {
  std::string name;
  std::string unit;
  Better better = Better::Higher;
  std::vector<double> rounds;
  std::optional<Goal> goal;
  std::optional<double> limit;  // the same figure for the bare pipe or socket
  std::string limitName;        // which limit that is
};

struct ScenarioResult {
  std::string name;
  std::vector<Figure> figures;
  std::vector<RoundCost> costs;
  std::string error;  // empty when every round ran and every message checked out
};

double medianOf(const std::vector<double>& values);
// The figure as a fraction of its limit, so that 1 means "as fast as the
// bare pipe or socket": value/limit for rates, limit/value for times.
std::optional<double> fractionOfLimit(const Figure& figure);
std::optional<bool> goalMet(const Figure& figure);

}  // namespace bench
