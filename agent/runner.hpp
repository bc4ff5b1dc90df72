#pragma once
// Running a built program under a time limit, its output streamed line by
// line. A run knows only where its messages go (Outbound), not who hears them.
#include <chrono>
#include <memory>
#include <string>

#include "outbound.hpp"

inline constexpr std::chrono::seconds maxRunTime{30};

// Runs exePath to its end or the time limit, sending each output line as a
// stdout or stderr message and then run_exit with the exit status. A
// program that cannot be started gets a stderr message with the reason
// instead, and no run_exit.
void runProgram(const std::string& exePath, Outbound& out,
                std::chrono::steady_clock::duration timeLimit = maxRunTime);

// Starts runProgram on a thread of its own and returns at once; the run
// holds out until it ends. Without a thread for it the program is not
// started, and the page gets the reason as a stderr message, as from a
// failed start.
void startRun(const std::string& exePath, std::shared_ptr<Outbound> out);
