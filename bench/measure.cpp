/*
 * Reads the system clocks as nanosecond counts and reduces samples to a median or percentile,
 * sorting a copy so the caller's order is kept.
 */
#include "measure.hpp"

#include <time.h>

#include <algorithm>
#include <cmath>

namespace bench {
namespace {

int64_t clockNs(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

}  // namespace

int64_t monotonicNs() { return clockNs(CLOCK_MONOTONIC); }

int64_t ownCpuNs() { return clockNs(CLOCK_PROCESS_CPUTIME_ID); }

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t mid = values.size() / 2;
  if (values.size() % 2 == 1) return values[mid];
  return (values[mid - 1] + values[mid]) / 2;
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  // Ranks count from 1: for 10 values and p = 95, ceil(9.5) = 10 gives index 9, the largest. p = 0
  // gives rank 0, which becomes index 0.
  const double rank = std::ceil(p / 100.0 * static_cast<double>(values.size()));
  const size_t index = rank < 1 ? 0 : static_cast<size_t>(rank) - 1;
  return values[std::min(index, values.size() - 1)];
}

}  // namespace bench
