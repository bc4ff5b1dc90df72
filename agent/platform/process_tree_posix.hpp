#pragma once
// The POSIX side of ending a child with everything it started, for
// process_posix.cpp and child_processes_posix.cpp. Only POSIX code includes
// this header.
//
// The agent is the subreaper of its children's descendants: a process a
// program started that loses its parent becomes the agent's child instead
// of init's, and so stays findable. Those orphans are the agent's to reap,
// but the children spawn() started are reaped only by the thread that waits
// for each: reapOrphans() reaps a zombie child only when spawn() does not
// know its pid.
#include <sys/types.h>

#include <cstdint>
#include <mutex>
#include <vector>

namespace platform {

// Held across the fork and the recording of its pid, so that an orphan
// reaper never sees a child of spawn() that is not yet known.
std::unique_lock<std::mutex> lockSpawned();
// Under lockSpawned().
void noteSpawned(pid_t pid);
// Once the child is reaped, under lockSpawned().
void forgetSpawned(pid_t pid);

// Makes the agent the subreaper of what its children start (false, with
// errno, when the system refuses). Until then there are no orphans to reap.
bool becomeSubreaper();

// Reaps every zombie child of the agent that spawn() did not start.
void reapOrphans();

// Kills, with SIGKILL, program and every live descendant of it, and every
// live process (other than the agent) that holds one of the pipes named by
// pipeInodes, with their descendants, round after round until none is
// found. The first round finds the tree while program still lives; what it
// starts after that and keeps the pipes of is found by the later rounds.
// The caller makes sure that program is not reaped meanwhile. Returns
// whether any process was found alive.
bool killRunTree(pid_t program, const std::vector<uint64_t>& pipeInodes);

// Kills every live descendant of the agent, round after round until none
// is found.
bool killAllDescendants();

}  // namespace platform
