#pragma once
// The time limit of a run that reads what the page types. A program that
// waits for the learner must not be ended for waiting, and a runaway one
// must still end soon after the learner last typed: the limit counts from
// the later of the run's start and the page's last input with text. No page
// can keep a program alive for ever: the whole run has a ceiling.
#include <chrono>
#include <optional>

inline constexpr std::chrono::minutes kInteractiveRunCeiling{10};

// When the run's time is up: limit after the later of start and lastInput,
// and never after start + ceiling.
std::chrono::steady_clock::time_point interactiveDeadline(
    std::chrono::steady_clock::time_point start,
    std::optional<std::chrono::steady_clock::time_point> lastInput, std::chrono::steady_clock::duration limit,
    std::chrono::steady_clock::duration ceiling = kInteractiveRunCeiling);
