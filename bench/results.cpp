/*
 * Takes the cost of a round as the difference between counters read at its start and end, and sums
 * up figures over their rounds.
 */
#include "results.hpp"

#include "measure.hpp"
#include "processes.hpp"

namespace bench {

RoundMeter::RoundMeter(pid_t agent) : agent_(agent) {
  resetPeakRss(agent_);
  agentCpuStart_ = processCpuNs(agent_);
  // Read last here and first in finish(), so the client is not charged for reading the agent's
  // counters.
  clientCpuStart_ = ownCpuNs();
}

RoundCost RoundMeter::finish() const {
  RoundCost cost;
  cost.clientCpuMs = static_cast<double>(ownCpuNs() - clientCpuStart_) / 1e6;
  cost.agentCpuMs = static_cast<double>(processCpuNs(agent_) - agentCpuStart_) / 1e6;
  cost.agentPeakRssMiB = static_cast<double>(statusKiB(agent_, "VmHWM")) / 1024.0;
  return cost;
}

double medianOf(const std::vector<double>& values) { return median(values); }

std::optional<double> fractionOfLimit(const Figure& figure) {
  if (!figure.limit || *figure.limit <= 0 || figure.rounds.empty()) return std::nullopt;
  const double value = medianOf(figure.rounds);
  if (value <= 0) return std::nullopt;
  // Either way 1 is par: a rate of 150 against 200 gives 0.75, a time of 20 against 10 gives 0.5.
  return figure.better == Better::Higher ? value / *figure.limit : *figure.limit / value;
}

std::optional<bool> goalMet(const Figure& figure) {
  if (!figure.goal || figure.rounds.empty()) return std::nullopt;
  const double value = medianOf(figure.rounds);
  return figure.goal->better == Better::Higher ? value >= figure.goal->bound : value <= figure.goal->bound;
}

}  // namespace bench
