#pragma once
// The benchmark's output: one table on standard output, and the same as JSON.
#include <string>
#include <vector>

#include "results.hpp"

namespace bench {

// Attaches to each agent figure the tighter of the limits measured for it
// (figures of the "limits" result named "<scenario>: <figure>").
void attachLimits(std::vector<ScenarioResult>& results);

std::string formatTable(const std::vector<ScenarioResult>& results);
std::string formatJson(const std::vector<ScenarioResult>& results, bool quick, int rounds);

}  // namespace bench
