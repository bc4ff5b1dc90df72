#include <windows.h>

#include <atomic>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/child_processes_win32.hpp"
#include "platform/command_line.hpp"
#include "platform/error_text.hpp"
#include "platform/held_files_win32.hpp"
#include "platform/owned_handle_win32.hpp"
#include "platform/process.hpp"
#include "platform/start_hint.hpp"
#include "platform/wide_text.hpp"

namespace platform {

namespace {

class HandlePipeReader : public PipeReader {
 public:
  explicit HandlePipeReader(OwnedHandle h) : h_(std::move(h)) {}

  size_t read(char* buf, size_t size) override {
    const DWORD want = size > MAXDWORD ? MAXDWORD : static_cast<DWORD>(size);
    for (;;) {
      DWORD got = 0;
      // ERROR_BROKEN_PIPE is the end of the stream: every writer has closed
      // its end. Any other failure ends the stream too.
      if (!ReadFile(h_.get(), buf, want, &got, nullptr)) return 0;
      // A writer's zero-byte write completes a read with nothing; that is
      // not the end of the stream, which always comes as an error.
      if (got > 0 || want == 0) return got;
    }
  }

  // PeekNamedPipe returns at once on an anonymous pipe too, and reports a
  // pipe whose writers have all gone as ERROR_BROKEN_PIPE once it is empty:
  // https://learn.microsoft.com/en-us/windows/win32/api/namedpipeapi/nf-namedpipeapi-peeknamedpipe
  PipeState probe() override {
    DWORD available = 0;
    if (PeekNamedPipe(h_.get(), nullptr, 0, nullptr, &available, nullptr)) {
      return available > 0 ? PipeState::HasData : PipeState::EmptyOpen;
    }
    return GetLastError() == ERROR_BROKEN_PIPE ? PipeState::Ended : PipeState::Unknown;
  }

 private:
  OwnedHandle h_;
};

// The agent's end of a program's input: a named pipe opened for overlapped
// writes, so that a write waits beside an event that cancel() sets. An
// anonymous pipe allows only synchronous writes, which nothing portable can
// break off (CancelSynchronousIo needs the writing thread's handle).
class HandlePipeWriter : public PipeWriter {
 public:
  explicit HandlePipeWriter(OwnedHandle pipe)
      : pipe_(std::move(pipe)),
        done_(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
        cancelled_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}

  bool ready() const { return done_ && cancelled_; }

  bool write(const char* data, size_t size) override {
    while (size > 0) {
      if (WaitForSingleObject(cancelled_.get(), 0) == WAIT_OBJECT_0) return false;
      const DWORD chunk = size > kChunk ? kChunk : static_cast<DWORD>(size);
      OVERLAPPED overlapped{};
      overlapped.hEvent = done_.get();
      ResetEvent(done_.get());
      if (!WriteFile(pipe_.get(), data, chunk, nullptr, &overlapped)) {
        if (GetLastError() != ERROR_IO_PENDING) return false;
        const HANDLE waits[2] = {done_.get(), cancelled_.get()};
        if (WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0) {
          // The write must be over before its OVERLAPPED goes.
          CancelIoEx(pipe_.get(), &overlapped);
          DWORD ignored = 0;
          GetOverlappedResult(pipe_.get(), &overlapped, &ignored, TRUE);
          return false;
        }
      }
      DWORD written = 0;
      if (!GetOverlappedResult(pipe_.get(), &overlapped, &written, TRUE)) return false;
      data += written;
      size -= written;
    }
    return true;
  }

  void cancel() override { SetEvent(cancelled_.get()); }

 private:
  static constexpr DWORD kChunk = 64 * 1024;
  OwnedHandle pipe_;
  OwnedHandle done_;
  OwnedHandle cancelled_;
};

// The process handle keeps the process object alive, so unlike a pid it can
// never come to name another process.
class Win32Child : public Child {
 public:
  Win32Child(OwnedHandle process, OwnedHandle treeJob)
      : process_(std::move(process)), treeJob_(std::move(treeJob)) {}

  bool terminate() override {
    // TerminateProcess fails on a process that has exited, but under Wine it
    // succeeds; checking first gives the same answer on both.
    if (WaitForSingleObject(process_.get(), 0) != WAIT_TIMEOUT) return false;
    return TerminateProcess(process_.get(), 1) != 0;
  }

  bool terminateTree() override {
    bool ended = terminate();
    // Exit code 1, as for the program; a job that could not be had leaves
    // the program alone to end.
    if (!treeJob_) return ended;
    JOBOBJECT_BASIC_ACCOUNTING_INFORMATION counts{};
    if (QueryInformationJobObject(treeJob_.get(), JobObjectBasicAccountingInformation, &counts, sizeof counts,
                                  nullptr) &&
        counts.ActiveProcesses > 0) {
      ended = true;
    }
    TerminateJobObject(treeJob_.get(), 1);
    return ended;
  }

  ExitStatus wait() override {
    if (WaitForSingleObject(process_.get(), INFINITE) != WAIT_OBJECT_0) return {false, 0};
    DWORD code = 0;
    if (!GetExitCodeProcess(process_.get(), &code)) return {false, 0};
    // Unsigned, so that a crash such as 0xC0000005 reads as 3221225477.
    return {true, static_cast<int64_t>(code)};
  }

 private:
  OwnedHandle process_;
  OwnedHandle treeJob_;  // the program's own job, nested in the agent's; may be null
};

// The read end stays ours alone. The write end is inheritable, but the
// handle list below hands it to exactly one child; and we close our copy
// right after the start, so the stream ends when the child (and whatever it
// started) has closed it.
bool makePipe(OwnedHandle& read, OwnedHandle& write) {
  HANDLE r = nullptr;
  HANDLE w = nullptr;
  if (!CreatePipe(&r, &w, nullptr, 0)) return false;
  read.reset(r);
  write.reset(w);
  return SetHandleInformation(w, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT) != 0;
}

// A program's input pipe: our end overlapped and ours alone (not
// inheritable); the program's end, opened by name at once, inheritable and
// handed to that one child by the handle list below. The name is unique to
// this agent and call, and the first instance is demanded, so no other
// process can have made it beforehand.
bool makeInputPipe(OwnedHandle& programEnd, OwnedHandle& agentEnd) {
  static std::atomic<unsigned> serial{0};
  const std::wstring name = L"\\\\.\\pipe\\paro-agent-input-" + std::to_wstring(GetCurrentProcessId()) +
                            L"-" + std::to_wstring(++serial);
  agentEnd.reset(CreateNamedPipeW(
      name.c_str(), PIPE_ACCESS_OUTBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
      PIPE_TYPE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 64 * 1024, 64 * 1024, 0, nullptr));
  if (!agentEnd) return false;
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  programEnd.reset(CreateFileW(name.c_str(), GENERIC_READ | FILE_WRITE_ATTRIBUTES, 0, &inherit, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr));
  return static_cast<bool>(programEnd);
}

OwnedHandle openNullInput() {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  return OwnedHandle(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                 OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
}

// The child's three standard handles.
struct StdHandles {
  HANDLE in;
  HANDLE out;
  HANDLE err;
};

// The attribute list of a child: PROC_THREAD_ATTRIBUTE_HANDLE_LIST naming
// the only handles it may inherit, and, when given a job,
// PROC_THREAD_ATTRIBUTE_JOB_LIST. bInheritHandles alone would hand the child
// every inheritable handle of the agent, among them the pipe ends of runs
// started at the same moment on other threads, which would then not see
// their end until this child exits. The handles must be distinct and
// outlive the CreateProcessW call.
class StartAttributes {
 public:
  StartAttributes(const StdHandles& stdHandles, std::vector<HANDLE> jobs) : jobs_(std::move(jobs)) {
    handles_ = {stdHandles.in, stdHandles.out};
    // A list with a handle twice is refused.
    if (stdHandles.err != stdHandles.out) handles_.push_back(stdHandles.err);
  }
  ~StartAttributes() {
    if (ready_) DeleteProcThreadAttributeList(list());
  }
  StartAttributes(const StartAttributes&) = delete;
  StartAttributes& operator=(const StartAttributes&) = delete;

  // False, with the system's error, when either attribute is refused.
  bool init() {
    const DWORD count = jobs_.empty() ? 1 : 2;
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, count, 0, &size);  // asks for the size
    buffer_ = std::make_unique<unsigned char[]>(size);
    if (!InitializeProcThreadAttributeList(list(), count, 0, &size)) return false;
    ready_ = true;
    if (!UpdateProcThreadAttribute(list(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                   handles_.size() * sizeof(HANDLE), nullptr, nullptr)) {
      return false;
    }
    // Windows 10 and later: the child is in the jobs from its first
    // instruction, before it can start anything of its own; they are
    // joined in the order listed, so a later job nests in an earlier one.
    // https://learn.microsoft.com/en-us/windows/win32/api/processthreadsapi/nf-processthreadsapi-updateprocthreadattribute
    return jobs_.empty() || UpdateProcThreadAttribute(list(), 0, PROC_THREAD_ATTRIBUTE_JOB_LIST, jobs_.data(),
                                                      jobs_.size() * sizeof(HANDLE), nullptr, nullptr);
  }

  LPPROC_THREAD_ATTRIBUTE_LIST list() {
    return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buffer_.get());
  }

 private:
  std::vector<HANDLE> handles_;
  std::vector<HANDLE> jobs_;
  std::unique_ptr<unsigned char[]> buffer_;
  bool ready_ = false;
};

// One CreateProcessW call: listedJobs (may be none) joined through the
// attribute list, the first thread left suspended when asked. The child
// shares the agent's console and process group; it gets a windowless
// console of its own only when the agent has none to share. Returns the
// system's error, ERROR_SUCCESS when started (taken before the destructors
// below can touch the thread's last error).
DWORD createProcess(const SpawnRequest& request, const StdHandles& stdHandles, std::vector<HANDLE> listedJobs,
                    bool suspended, PROCESS_INFORMATION& started) {
  StartAttributes attributes(stdHandles, std::move(listedJobs));
  if (!attributes.init()) return GetLastError();

  STARTUPINFOEXW info{};
  info.StartupInfo.cb = sizeof(info);
  info.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  info.StartupInfo.hStdInput = stdHandles.in;
  info.StartupInfo.hStdOutput = stdHandles.out;
  info.StartupInfo.hStdError = stdHandles.err;
  info.lpAttributeList = attributes.list();

  const std::wstring program = widen(request.program);
  std::wstring commandLine = widen(buildWindowsCommandLine(request.program, request.args));
  const std::wstring workDir = widen(request.workDir);
  if (!CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                      childCreationFlags(agentHasConsole(), suspended), nullptr,
                      workDir.empty() ? nullptr : workDir.c_str(), &info.StartupInfo, &started)) {
    return GetLastError();
  }
  return ERROR_SUCCESS;
}

// Starts the child in the agent's job and in treeJob nested in it: through
// the attribute list, or, where that is refused (before Windows 10, or a
// job that may not nest there), suspended, assigned, then resumed. A child
// that cannot join the agent's job runs without it, and unbound says so the
// first time; one that cannot join treeJob runs without it, and only the
// program itself can then be ended. False with the system's error in
// GetLastError().
bool launch(const SpawnRequest& request, const StdHandles& stdHandles, HANDLE treeJob,
            PROCESS_INFORMATION& started, std::string& unbound) {
  const HANDLE job = childJob();
  std::vector<HANDLE> jobs;
  if (job != nullptr) jobs.push_back(job);
  if (treeJob != nullptr) jobs.push_back(treeJob);
  if (!jobs.empty()) {
    const DWORD listed = createProcess(request, stdHandles, jobs, false, started);
    if (listed == ERROR_SUCCESS) return true;
    // A start refused for the program itself (not found, not a program,
    // blocked by a policy or a scanner) would only be refused again, and a
    // scanner or policy that blocks it would notify the learner twice.
    if (!jobMayHaveBeenRefused(listed)) {
      SetLastError(listed);
      return false;
    }
  }
  const DWORD error = createProcess(request, stdHandles, {}, !jobs.empty(), started);
  if (error != ERROR_SUCCESS) {
    SetLastError(error);
    return false;
  }
  if (jobs.empty()) return true;
  if (job != nullptr && !AssignProcessToJobObject(job, started.hProcess)) {
    unbound = jobJoinFailureToSay(GetLastError());
  }
  if (treeJob != nullptr) AssignProcessToJobObject(treeJob, started.hProcess);
  if (ResumeThread(started.hThread) == static_cast<DWORD>(-1)) {
    const DWORD resumeError = GetLastError();
    TerminateProcess(started.hProcess, 1);
    CloseHandle(started.hThread);
    CloseHandle(started.hProcess);
    SetLastError(resumeError);
    return false;
  }
  return true;
}

// Starts the program with the given standard handles; returns the process
// handle, or, when Windows refused the start, why and (in hint) what the
// learner can do about it. A scanner that has the new executable open for a
// moment makes the start fail with a sharing violation; that is retried for
// about a second.
Result<OwnedHandle> startProcess(const SpawnRequest& request, const StdHandles& stdHandles, HANDLE treeJob,
                                 std::string& unbound, std::string& hint) {
  PROCESS_INFORMATION started{};
  if (!retryWhileHeld([&] { return launch(request, stdHandles, treeJob, started, unbound); })) {
    const DWORD error = GetLastError();
    hint = windowsStartFailureHint(error);
    return Result<OwnedHandle>::failure(errorText("start", request.program, error));
  }
  CloseHandle(started.hThread);
  return Result<OwnedHandle>::success(OwnedHandle(started.hProcess));
}

}  // namespace

SpawnResult spawn(const SpawnRequest& request) {
  const bool combined = request.output == OutputMode::Combined;
  OwnedHandle in;
  OwnedHandle inWrite;
  if (request.withInput) {
    if (!makeInputPipe(in, inWrite)) {
      return SpawnResult{.failure = {.reason = Result<>::failure(lastErrorText("pipe", request.program))}};
    }
  } else {
    in = openNullInput();
    if (in.get() == nullptr)
      return SpawnResult{.failure = {.reason = Result<>::failure(lastErrorText("open", "NUL"))}};
  }
  std::unique_ptr<HandlePipeWriter> writer;
  if (request.withInput) {
    writer = std::make_unique<HandlePipeWriter>(std::move(inWrite));
    if (!writer->ready())
      return SpawnResult{.failure = {.reason = Result<>::failure(lastErrorText("pipe", request.program))}};
  }
  OwnedHandle outRead, outWrite, errRead, errWrite;
  if (!makePipe(outRead, outWrite) || (!combined && !makePipe(errRead, errWrite))) {
    return SpawnResult{.failure = {.reason = Result<>::failure(lastErrorText("pipe", request.program))}};
  }

  HANDLE err = combined ? outWrite.get() : errWrite.get();
  OwnedHandle treeJob = makeChildTreeJob();
  std::string unbound;
  std::string hint;
  Result<OwnedHandle> process =
      startProcess(request, StdHandles{in.get(), outWrite.get(), err}, treeJob.get(), unbound, hint);
  if (!process.ok())
    return SpawnResult{.failure = {.reason = Result<>::failure(process), .hint = std::move(hint)}};
  // The child has its own copies now.
  in.reset();
  outWrite.reset();
  errWrite.reset();

  Spawned spawned;
  spawned.child = std::make_shared<Win32Child>(std::move(process.value), std::move(treeJob));
  spawned.unbound = std::move(unbound);
  spawned.out = std::make_unique<HandlePipeReader>(std::move(outRead));
  if (!combined) spawned.err = std::make_unique<HandlePipeReader>(std::move(errRead));
  spawned.in = std::move(writer);
  return SpawnResult{.value = std::move(spawned)};
}

}  // namespace platform
