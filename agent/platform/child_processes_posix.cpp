#include "platform/child_processes.hpp"

namespace platform {

// Nothing to set up for the whole agent: each child is bound to the agent's
// life as it is started (the parent-death signal in process_posix.cpp), and
// a crash there ends the child without any dialog.
void prepareChildProcesses(LogFunction /*log*/) {}

}  // namespace platform
