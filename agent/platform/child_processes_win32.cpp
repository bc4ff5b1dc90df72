#include "platform/child_processes_win32.hpp"

#include <windows.h>

#include <atomic>
#include <string>

#include "platform/child_processes.hpp"
#include "platform/error_text.hpp"

namespace platform {

namespace {

// No dialog for a crash (Windows Error Reporting, or a debugger's prompt
// where one is installed), a missing DLL, a drive without a disk or a file
// not found: the error goes back to the process instead, so a crashed
// program reaches run_exit with its status rather than waiting on a box
// until the time limit, and a compiler that fails to load ends. A child
// inherits its parent's error mode ("A child process inherits the error
// mode of its parent process", GetErrorMode,
// https://learn.microsoft.com/en-us/windows/win32/api/errhandlingapi/nf-errhandlingapi-geterrormode),
// so setting ours covers every compiler and program we start. Wine does not
// pass the mode on; there a child reads 0 whatever we set.
constexpr UINT kErrorMode = SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX;

// KILL_ON_JOB_CLOSE: the job's last handle is ours and uninheritable, so
// however the agent ends (closed, ended from Task Manager, crashed, removed
// by a scanner) the system closes it and ends every process in the job: an
// endless loop cannot outlive the agent and keep playground.exe locked.
// DIE_ON_UNHANDLED_EXCEPTION: a program that has reset its own error mode
// still dies of an unhandled exception instead of showing a dialog.
// https://learn.microsoft.com/en-us/windows/win32/api/winnt/ns-winnt-jobobject_basic_limit_information
// Jobs nest from Windows 8 on, so an agent that itself runs in a job (a
// terminal's, an IDE's) can still have one of its own.
// https://learn.microsoft.com/en-us/windows/win32/procthread/nested-jobs
constexpr DWORD kJobLimits = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_DIE_ON_UNHANDLED_EXCEPTION;

// Set once at start, before any spawn; read by every spawn after.
std::atomic<HANDLE> job{nullptr};
std::atomic<bool> saidRunningWithoutJob{false};

std::string sayRunningWithoutJob(DWORD error) {
  if (saidRunningWithoutJob.exchange(true)) return {};
  return systemMessage(error);
}

// A job with our limits; null, with the error in unbound, when there is none.
HANDLE makeJob(std::string& unbound) {
  // No security attributes: the handle is not inheritable, so no child can
  // hold the job open past the agent.
  OwnedHandle made(CreateJobObjectW(nullptr, nullptr));
  if (!made) {
    unbound = sayRunningWithoutJob(GetLastError());
    return nullptr;
  }
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = kJobLimits;
  if (!SetInformationJobObject(made.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
    unbound = sayRunningWithoutJob(GetLastError());
    return nullptr;
  }
  return made.release();
}

}  // namespace

ChildSetup prepareChildProcesses() {
  ChildSetup setup;
  SetErrorMode(kErrorMode);
  // Never closed: the system closes it when the agent ends, and that is
  // what ends the processes in it.
  if (job.load() == nullptr) job = makeJob(setup.unbound);
  return setup;
}

// The agent's job ends everything when the agent ends, however it ends.
void endAllChildProcesses() {}

HANDLE childJob() { return job.load(); }

// No limits of its own, and above all not KILL_ON_JOB_CLOSE: what a program
// leaves running when it ends by itself goes on as it always has, until the
// agent ends (the agent's job holds it too). A job given to a process that
// is already in the agent's job becomes a child of that job: jobs nest from
// Windows 8 on, "If the process is already associated with a job, the job
// specified by hJob must be empty or it must be in the hierarchy of nested
// jobs to which the process already belongs" (AssignProcessToJobObject,
// https://learn.microsoft.com/en-us/windows/win32/api/jobapi2/nf-jobapi2-assignprocesstojobobject;
// https://learn.microsoft.com/en-us/windows/win32/procthread/nested-jobs).
// TerminateJobObject on the nested job ends the program and every process
// it started, which the system puts in the same job: "all processes
// associated with the job are terminated", child jobs included
// (https://learn.microsoft.com/en-us/windows/win32/api/jobapi2/nf-jobapi2-terminatejobobject).
OwnedHandle makeChildTreeJob() { return OwnedHandle(CreateJobObjectW(nullptr, nullptr)); }

std::string jobJoinFailureToSay(DWORD error) { return sayRunningWithoutJob(error); }

// Before Windows 10 the attribute is unknown and UpdateProcThreadAttribute
// refuses it (ERROR_NOT_SUPPORTED, or ERROR_INVALID_PARAMETER for an
// attribute number it does not know);
// https://learn.microsoft.com/en-us/windows/win32/api/processthreadsapi/nf-processthreadsapi-updateprocthreadattribute
// a job that the new process may not join is refused as
// AssignProcessToJobObject refuses it, with ERROR_ACCESS_DENIED:
// https://learn.microsoft.com/en-us/windows/win32/api/jobapi2/nf-jobapi2-assignprocesstojobobject
// Everything else (the file not found, not a program, blocked by AppLocker,
// Smart App Control or Defender) concerns the program and would only happen
// again.
bool jobMayHaveBeenRefused(DWORD error) {
  return error == ERROR_NOT_SUPPORTED || error == ERROR_INVALID_PARAMETER || error == ERROR_ACCESS_DENIED;
}

// GetConsoleCP reads the code page of "the console associated with the
// calling process" and fails (returns 0) when there is none, whether or not
// an existing console has a window (a launcher may have given us one
// without). https://learn.microsoft.com/en-us/windows/console/getconsolecp
bool agentHasConsole() { return GetConsoleCP() != 0; }

DWORD childCreationFlags(bool hasConsole, bool suspended) {
  DWORD flags = EXTENDED_STARTUPINFO_PRESENT;
  if (!hasConsole) flags |= CREATE_NO_WINDOW;
  if (suspended) flags |= CREATE_SUSPENDED;
  return flags;
}

}  // namespace platform
