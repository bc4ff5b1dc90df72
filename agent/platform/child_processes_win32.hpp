#pragma once
// The Windows side of child_processes.hpp, for process_win32.cpp. Only
// Windows code includes this header.
#include <windows.h>

#include <string>

#include "platform/owned_handle_win32.hpp"

namespace platform {

// The job that every compiler and program joins as it is created; null when
// the agent runs without one.
HANDLE childJob();
// A job for one compiler or program and everything it starts, to be nested
// in the agent's job, so that the whole tree can be ended at once; null
// when none can be made (the child then runs without one).
OwnedHandle makeChildTreeJob();
// The system's message for a child that could not join the agent's job, the
// first time in the agent's life; empty after that.
std::string jobJoinFailureToSay(DWORD error);

// Whether a start that asked to join the job through the attribute list
// (PROC_THREAD_ATTRIBUTE_JOB_LIST) may have failed for the job rather than
// for the program, so that a start without the list is worth a try.
bool jobMayHaveBeenRefused(DWORD error);

// Whether the agent has a console for its children to share.
bool agentHasConsole();
// The creation flags of a compiler or program. Without a console of ours to
// share, a console program would get a console window of its own for every
// compile and run; CREATE_NO_WINDOW gives it a console without a window.
// With one, the child shares it: no flag that would give it another.
// https://learn.microsoft.com/en-us/windows/win32/procthread/process-creation-flags
DWORD childCreationFlags(bool hasConsole, bool suspended);

}  // namespace platform
