/*
 * Reads a process's user from its token, or looks the pid up in the system's process list, copying
 * results into caller-owned storage; failures come back as empty values.
 */
#include "platform/process_owner_win32.hpp"

#include <wtsapi32.h>

#include "platform/owned_handle_win32.hpp"

namespace platform {

std::vector<char> tokenUser(HANDLE process) {
  HANDLE opened = nullptr;
  if (!OpenProcessToken(process, TOKEN_QUERY, &opened)) return {};
  const OwnedHandle token(opened);
  std::vector<char> user;
  DWORD size = 0;
  // Without a buffer this call fails but sets size to the bytes needed.
  GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  if (size != 0) {
    // User.Sid will point into this buffer: moving the vector keeps it valid, a copy would still
    // point here.
    user.resize(size);
    if (!GetTokenInformation(token.get(), TokenUser, user.data(), size, &size)) user.clear();
  }
  return user;
}

ListedProcess findListedProcess(DWORD pid) {
  ListedProcess listed;
  WTS_PROCESS_INFOW* processes = nullptr;
  DWORD count = 0;
  if (!WTSEnumerateProcessesW(WTS_CURRENT_SERVER_HANDLE, 0, 1, &processes, &count)) return listed;
  for (DWORD i = 0; i < count; ++i) {
    const WTS_PROCESS_INFOW& process = processes[i];
    if (process.ProcessId != pid) continue;
    listed.found = true;
    listed.session = process.SessionId;
    if (process.pProcessName != nullptr) listed.name = process.pProcessName;
    PSID sid = process.pUserSid;
    if (sid != nullptr && IsValidSid(sid)) {
      const char* bytes = static_cast<const char*>(sid);
      // Copied because the SID lies in the block freed below; five subauthorities make 8 + 5 * 4 =
      // 28 bytes.
      listed.sid.assign(bytes, bytes + GetLengthSid(sid));
    }
    break;
  }
  WTSFreeMemory(processes);
  return listed;
}

std::optional<DWORD> sessionOf(DWORD pid) {
  DWORD session = 0;
  // Session 0 is a real session, so failure needs nullopt.
  if (!ProcessIdToSessionId(pid, &session)) return std::nullopt;
  return session;
}

}  // namespace platform
