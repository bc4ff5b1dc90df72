#pragma once
// What the agent sets up once, before it starts any compiler or program, so
// that nothing it starts waits on an error dialog or outlives the agent.
// child_processes_posix.cpp and child_processes_win32.cpp implement it;
// spawn() (process.hpp) relies on it.
#include <string_view>

namespace platform {

using LogFunction = void (*)(std::string_view line);

// Call once at start, before any process is spawned. log receives the one
// line said when children must run without that protection, at start or
// later from spawn(); null says nothing.
void prepareChildProcesses(LogFunction log);

}  // namespace platform
