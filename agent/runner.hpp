#pragma once
// Running a built program under a time limit, its output streamed line by line.
#include <chrono>
#include <memory>
#include <string>

struct Session;

inline constexpr std::chrono::seconds maxRunTime{30};

// Runs exePath to its end or the time limit, sending each output line as a
// stdout or stderr message and then run_exit with the exit status.
void runProgram(const std::string& exePath, const std::shared_ptr<Session>& session);

// Starts runProgram on a thread of its own and returns at once. Without a
// thread for it the program is not started, and the page gets the reason
// as a stderr message, as from a failed start.
void startRun(const std::string& exePath, const std::shared_ptr<Session>& session);
