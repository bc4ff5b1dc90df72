#pragma once
// What the agent sets up once, before it starts any compiler or program, so
// that nothing it starts waits on an error dialog or outlives the agent.
// child_processes_posix.cpp and child_processes_win32.cpp implement it;
// spawn() (process.hpp) relies on it.
#include <string>

namespace platform {

struct ChildSetup {
  // The system's message when children must run without being bound to the
  // agent's life (Windows: no job for them); empty when all is well. Later
  // children that cannot be bound say so through Spawned::unbound.
  std::string unbound;
};

// Call once at start, first thing in main: before any thread is started
// (POSIX: the signals that end the agent are taken by a thread of this
// layer's own, which ends every process the agent started and then lets the
// signal end the agent as before) and before any process is spawned.
ChildSetup prepareChildProcesses();

// Ends every process the agent started, and everything they started, as
// far as it can be found. For the agent's own ends (a fatal error); the
// signals that end it do this by themselves. Windows: the agent's job does
// it when the agent ends.
void endAllChildProcesses();

}  // namespace platform
