#include <windows.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/command_line.hpp"
#include "platform/error_text.hpp"
#include "platform/process.hpp"
#include "platform/wide_text.hpp"

namespace platform {

namespace {

// An owned handle, closed when dropped.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h) {}
  ~Handle() { reset(); }
  Handle(Handle&& other) noexcept : h_(std::exchange(other.h_, nullptr)) {}
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) {
      reset();
      h_ = std::exchange(other.h_, nullptr);
    }
    return *this;
  }

  HANDLE get() const { return h_; }
  void reset() {
    if (h_ != nullptr && h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
    h_ = nullptr;
  }

 private:
  HANDLE h_ = nullptr;
};

class HandlePipeReader : public PipeReader {
 public:
  explicit HandlePipeReader(Handle h) : h_(std::move(h)) {}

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
  Handle h_;
};

// The process handle keeps the process object alive, so unlike a pid it can
// never come to name another process.
class Win32Child : public Child {
 public:
  explicit Win32Child(Handle process) : process_(std::move(process)) {}

  bool terminate() override {
    // TerminateProcess fails on a process that has exited, but under Wine it
    // succeeds; checking first gives the same answer on both.
    if (WaitForSingleObject(process_.get(), 0) != WAIT_TIMEOUT) return false;
    return TerminateProcess(process_.get(), 1) != 0;
  }

  ExitStatus wait() override {
    if (WaitForSingleObject(process_.get(), INFINITE) != WAIT_OBJECT_0) return {false, 0};
    DWORD code = 0;
    if (!GetExitCodeProcess(process_.get(), &code)) return {false, 0};
    // Unsigned, so that a crash such as 0xC0000005 reads as 3221225477.
    return {true, static_cast<int64_t>(code)};
  }

 private:
  Handle process_;
};

// The read end stays ours alone. The write end is inheritable, but the
// handle list below hands it to exactly one child; and we close our copy
// right after the start, so the stream ends when the child (and whatever it
// started) has closed it.
bool makePipe(Handle& read, Handle& write) {
  HANDLE r = nullptr;
  HANDLE w = nullptr;
  if (!CreatePipe(&r, &w, nullptr, 0)) return false;
  read = Handle(r);
  write = Handle(w);
  return SetHandleInformation(w, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT) != 0;
}

Handle openNullInput() {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE h = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  return Handle(h == INVALID_HANDLE_VALUE ? nullptr : h);
}

// A PROC_THREAD_ATTRIBUTE_HANDLE_LIST naming the only handles the child may
// inherit. bInheritHandles alone would hand it every inheritable handle of
// the agent, among them the pipe ends of runs started at the same moment
// on other threads, which would then not see their end until this child
// exits. The handles must be distinct and outlive the CreateProcessW call.
class InheritList {
 public:
  explicit InheritList(std::vector<HANDLE> handles) : handles_(std::move(handles)) {}
  ~InheritList() {
    if (ready_) DeleteProcThreadAttributeList(list());
  }
  InheritList(const InheritList&) = delete;
  InheritList& operator=(const InheritList&) = delete;

  bool init() {
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);  // asks for the size
    buffer_ = std::make_unique<unsigned char[]>(size);
    if (!InitializeProcThreadAttributeList(list(), 1, 0, &size)) return false;
    ready_ = true;
    return UpdateProcThreadAttribute(list(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                     handles_.size() * sizeof(HANDLE), nullptr, nullptr) != 0;
  }

  LPPROC_THREAD_ATTRIBUTE_LIST list() {
    return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buffer_.get());
  }

 private:
  std::vector<HANDLE> handles_;
  std::unique_ptr<unsigned char[]> buffer_;
  bool ready_ = false;
};

// Starts the program with the given standard handles; returns the process
// handle, or an empty one with the error text in error. The child shares
// the agent's console and process group: no creation flags but the one that
// says the startup information is extended.
Handle startProcess(const SpawnRequest& request, HANDLE in, HANDLE out, HANDLE err, std::string& error) {
  std::vector<HANDLE> inherited{in, out};
  if (err != out) inherited.push_back(err);  // a list with a handle twice is refused
  InheritList inherit(std::move(inherited));
  if (!inherit.init()) {
    error = lastErrorText("start", request.program);
    return Handle();
  }

  STARTUPINFOEXW info{};
  info.StartupInfo.cb = sizeof(info);
  info.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  info.StartupInfo.hStdInput = in;
  info.StartupInfo.hStdOutput = out;
  info.StartupInfo.hStdError = err;
  info.lpAttributeList = inherit.list();

  const std::wstring program = widen(request.program);
  std::wstring commandLine = widen(buildWindowsCommandLine(request.program, request.args));
  const std::wstring workDir = widen(request.workDir);

  PROCESS_INFORMATION started{};
  if (!CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                      EXTENDED_STARTUPINFO_PRESENT, nullptr, workDir.empty() ? nullptr : workDir.c_str(),
                      &info.StartupInfo, &started)) {
    error = lastErrorText("start", request.program);
    return Handle();
  }
  CloseHandle(started.hThread);
  return Handle(started.hProcess);
}

}  // namespace

Result<Spawned> spawn(const SpawnRequest& request) {
  const bool combined = request.output == OutputMode::Combined;
  Handle in = openNullInput();
  if (in.get() == nullptr) return Result<Spawned>::failure(lastErrorText("open", "NUL"));
  Handle outRead, outWrite, errRead, errWrite;
  if (!makePipe(outRead, outWrite) || (!combined && !makePipe(errRead, errWrite))) {
    return Result<Spawned>::failure(lastErrorText("pipe", request.program));
  }

  std::string error;
  HANDLE err = combined ? outWrite.get() : errWrite.get();
  Handle process = startProcess(request, in.get(), outWrite.get(), err, error);
  if (process.get() == nullptr) return Result<Spawned>::failure(error);
  // The child has its own copies now.
  in.reset();
  outWrite.reset();
  errWrite.reset();

  Spawned spawned;
  spawned.child = std::make_shared<Win32Child>(std::move(process));
  spawned.out = std::make_unique<HandlePipeReader>(std::move(outRead));
  if (!combined) spawned.err = std::make_unique<HandlePipeReader>(std::move(errRead));
  return Result<Spawned>::success(std::move(spawned));
}

}  // namespace platform
