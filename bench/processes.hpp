#pragma once
// Starting and watching the processes the benchmark drives: the agent, the
// fixture compiler and programs, strip.
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace bench {

struct Spawn {
  std::vector<std::string> argv;      // argv[0] is the program; looked up on PATH when it has no slash
  std::string workDir;                // empty: ours
  std::vector<std::string> extraEnv;  // NAME=value pairs added to our environment
  int stdoutFd = -1;                  // -1: /dev/null
  int stderrFd = -1;                  // -1: /dev/null
};

// Starts a process; returns its pid, or -1 with error set.
pid_t startProcess(const Spawn& spawn, std::string& error);

// Waits for pid and returns its exit status (128 + signal when killed), -1 on failure.
int waitProcess(pid_t pid);

// Runs a process to its end with output discarded; returns its exit status,
// -1 when it could not start.
int runProcess(const Spawn& spawn, std::string& error);

// CPU time (user + system, every thread including those already ended) of
// another process, in nanoseconds: what /proc/<pid>/stat gives in clock
// ticks, at the kernel's full resolution. -1 when it cannot be read.
int64_t processCpuNs(pid_t pid);

// A "Vm..." field of /proc/<pid>/status in KiB (VmRSS, VmHWM); -1 when absent.
int64_t statusKiB(pid_t pid, const std::string& field);

// Resets the peak resident size (VmHWM) of pid to its current size, so a
// scenario's peak is its own. False when the kernel refuses.
bool resetPeakRss(pid_t pid);

// Copies a file and makes the copy executable; error text or empty.
std::string copyExecutable(const std::string& from, const std::string& to);

// Size of a file in bytes, -1 when it cannot be read.
int64_t fileSize(const std::string& path);

// The directory of this benchmark's own executable.
std::string ownDirectory();

}  // namespace bench
