#pragma once
// Who a process belongs to: the user in its token, or, when the token is
// closed to us, what the system's process list says of it.
//
// A process of another user, or an elevated one of our own, may refuse us
// its token: OpenProcess and OpenProcessToken are checked against its
// security descriptor ("Process Security and Access Rights"). The process
// list (WTSEnumerateProcessesW, "WTS_PROCESS_INFOW structure") names the
// session of every process, its executable, and its user where it can.
// Only Windows code includes this header.
#include <windows.h>

#include <optional>
#include <string>
#include <vector>

namespace platform {

// The user in a process token, as GetTokenInformation(TokenUser) fills it (a
// TOKEN_USER with its SID after it); empty when it cannot be read.
std::vector<char> tokenUser(HANDLE process);

// The SID of a non-empty tokenUser() result.
inline PSID sidOf(std::vector<char>& user) { return reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid; }

// What the system's process list says of a process.
struct ListedProcess {
  bool found = false;  // false also when the list cannot be had
  DWORD session = 0;
  std::wstring name;      // the executable's file name; may be empty
  std::vector<char> sid;  // the user's SID; empty when the list does not give it
};

ListedProcess findListedProcess(DWORD pid);

// The session a process runs in, by its id; nothing when the system will
// not say (it asks for query rights on the process).
std::optional<DWORD> sessionOf(DWORD pid);

}  // namespace platform
