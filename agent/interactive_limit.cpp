/*
 * Derives the deadline from the time points passed in, reading no clock.
 */
#include "interactive_limit.hpp"

#include <algorithm>

std::chrono::steady_clock::time_point interactiveDeadline(
    std::chrono::steady_clock::time_point start,
    std::optional<std::chrono::steady_clock::time_point> lastInput, std::chrono::steady_clock::duration limit,
    std::chrono::steady_clock::duration ceiling) {
  const auto from = lastInput ? std::max(start, *lastInput) : start;
  // Limit 10 s, ceiling 600 s, input at 595 s: 600 s.
  return std::min(from + limit, start + ceiling);
}
