#pragma once
// Clocks and statistics shared by every scenario.
#include <cstdint>
#include <vector>

namespace bench {

// CLOCK_MONOTONIC in nanoseconds: the clock the stamp fixture writes, so
// arrival times compare with its write times directly.
int64_t monotonicNs();

// CPU time (user + system) of this benchmark process, all threads.
int64_t ownCpuNs();

// The median of values (the mean of the middle two for an even count);
// 0 for none.
double median(std::vector<double> values);

// The p-th percentile (0..100) by the nearest-rank method; 0 for none.
double percentile(std::vector<double> values, double p);

}  // namespace bench
