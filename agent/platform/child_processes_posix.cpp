#include <pthread.h>
#include <signal.h>

#include <cerrno>

#include "platform/child_processes.hpp"
#include "platform/error_text.hpp"
#include "platform/process_tree_posix.hpp"
#include "platform/workspace_dir.hpp"

namespace platform {

namespace {

// The signals by which a user or the system ends the agent: Ctrl+C, a
// closed terminal, a polite kill.
sigset_t endSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

// Waits for one of them, ends everything the agent started, then lets the
// signal end the agent as it always has.
void* awaitEnd(void* /*unused*/) {
  const sigset_t set = endSignals();
  int sig = 0;
  while (sigwait(&set, &sig) != 0) {
  }
  killAllDescendants();
  // Dying of the signal skips the exit handlers that would remove it.
  removePrivateWorkDir();
  ::signal(sig, SIG_DFL);
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(sig);
  ::_exit(128 + sig);  // not reached: the default action ends the agent
}

}  // namespace

// Each child is bound to the agent's life as it is started (the parent-death
// signal in process_posix.cpp); what it starts in turn is found through the
// agent being its subreaper, and ended when the agent is asked to end.
ChildSetup prepareChildProcesses() {
  ChildSetup setup;
  if (!becomeSubreaper()) setup.unbound = systemMessage(static_cast<unsigned long>(errno));
  // Blocked here, before any other thread exists, so that every thread
  // inherits the block and only the watcher takes them. Children get an
  // empty mask at their start.
  const sigset_t set = endSignals();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 64 * 1024);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t watcher;
  if (::pthread_create(&watcher, &attr, awaitEnd, nullptr) != 0) {
    // Without a watcher the signals end the agent as before, the programs
    // with it (parent-death signal), what they started not.
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  }
  pthread_attr_destroy(&attr);
  return setup;
}

void endAllChildProcesses() { killAllDescendants(); }

}  // namespace platform
