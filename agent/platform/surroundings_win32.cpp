// Who holds the port, from the system's table of listeners with their
// processes (GetExtendedTcpTable with TCP_TABLE_OWNER_PID_LISTENER) and its
// process list (WTSEnumerateProcessesW: name, session and user of every
// process, also of one whose token is closed to us). Which account the
// agent runs as, from its token, against the user signed in to its session
// (WTSQuerySessionInformationW).
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <wtsapi32.h>

#include <cstring>
#include <optional>
#include <vector>

#include "platform/owned_handle_win32.hpp"
#include "platform/process_owner_win32.hpp"
#include "platform/surroundings.hpp"
#include "platform/tcp_table_win32.hpp"
#include "platform/wide_text.hpp"

namespace platform {

namespace {

// The listeners' table of one address family; nothing when it cannot be had.
std::optional<std::vector<char>> listenerTable(ULONG family) {
  return fetchTcpTable(family, TCP_TABLE_OWNER_PID_LISTENER);
}

// The process listening on port where it keeps us from binding 127.0.0.1:
// the loopback or the wildcard address, or the IPv6 wildcard of a
// dual-stack socket. 0 when the row names none; nothing when no row is found.
std::optional<DWORD> listenerPid(uint16_t port) {
  if (std::optional<std::vector<char>> buffer = listenerTable(AF_INET)) {
    const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buffer->data());
    const DWORD loopback = htonl(INADDR_LOOPBACK);
    const DWORD any = htonl(INADDR_ANY);
    for (DWORD i = 0; i < table->dwNumEntries; ++i) {
      const MIB_TCPROW_OWNER_PID& row = table->table[i];
      if (tablePort(row.dwLocalPort) == port && (row.dwLocalAddr == loopback || row.dwLocalAddr == any)) {
        return row.dwOwningPid;
      }
    }
  }
  if (std::optional<std::vector<char>> buffer = listenerTable(AF_INET6)) {
    const auto* table = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(buffer->data());
    static const UCHAR wildcard[16] = {};
    for (DWORD i = 0; i < table->dwNumEntries; ++i) {
      const MIB_TCP6ROW_OWNER_PID& row = table->table[i];
      if (tablePort(row.dwLocalPort) == port &&
          std::memcmp(row.ucLocalAddr, wildcard, sizeof wildcard) == 0) {
        return row.dwOwningPid;
      }
    }
  }
  return std::nullopt;
}

bool sameTextIgnoringCase(const std::wstring& a, const std::wstring& b) {
  return CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(), static_cast<int>(b.size()),
                              TRUE) == CSTR_EQUAL;
}

std::wstring ownFileName() {
  std::wstring path(MAX_PATH + 1, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return {};
    if (n < path.size()) {
      path.resize(n);
      break;
    }
    path.resize(path.size() * 2);
  }
  const size_t slash = path.find_last_of(L"\\/");
  return slash == std::wstring::npos ? path : path.substr(slash + 1);
}

// domain\name of a SID; empty when it cannot be looked up.
std::wstring accountName(PSID sid) {
  wchar_t name[256];
  wchar_t domain[256];
  DWORD nameSize = 256;
  DWORD domainSize = 256;
  SID_NAME_USE use;
  if (!LookupAccountSidW(nullptr, sid, name, &nameSize, domain, &domainSize, &use)) return {};
  return std::wstring(domain) + L"\\" + name;
}

std::wstring sessionText(WTS_INFO_CLASS what) {
  wchar_t* text = nullptr;
  DWORD bytes = 0;
  if (!WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, WTS_CURRENT_SESSION, what, &text, &bytes)) {
    return {};
  }
  std::wstring value = text != nullptr ? text : L"";
  WTSFreeMemory(text);
  return value;
}

}  // namespace

PortHolder findPortHolder(uint16_t port) {
  PortHolder holder;
  std::optional<DWORD> pid = listenerPid(port);
  if (!pid) return holder;
  holder.listed = true;
  if (*pid == 0) return holder;  // Wine lists listeners without their process

  // The process list, not the process's token: it names the user of a
  // process of another account too.
  ListedProcess listed = findListedProcess(*pid);
  if (!listed.found) return holder;
  holder.processFound = true;
  holder.programName = narrow(listed.name);
  holder.sameProgram = !listed.name.empty() && sameTextIgnoringCase(listed.name, ownFileName());
  if (std::optional<DWORD> ownSession = sessionOf(GetCurrentProcessId())) {
    holder.sameSession = listed.session == *ownSession ? Known::Yes : Known::No;
  }
  std::vector<char> ours = tokenUser(GetCurrentProcess());
  if (!listed.sid.empty() && !ours.empty()) {
    holder.sameUser = EqualSid(listed.sid.data(), sidOf(ours)) ? Known::Yes : Known::No;
  }
  return holder;
}

// A bind of a port in an excluded range fails with WSAEACCES while nobody
// listens on it; netstat shows nothing there. The ranges are what
// "netsh int ipv4 show excludedportrange protocol=tcp" lists. (WSAEACCES
// also answers a bind beside another account's exclusive socket, which the
// listeners' table shows; the caller asks only when it shows none.)
// https://learn.microsoft.com/en-us/windows/win32/api/winsock/nf-winsock-bind
bool portIsExcluded(const std::string& host, uint16_t port) {
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  bool excluded = false;
  if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) == 1 &&
      ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    excluded = WSAGetLastError() == WSAEACCES;
  }
  ::closesocket(s);
  return excluded;
}

// "Run as administrator" on a standard account asks for an administrator's
// password and runs the program as that administrator, in the learner's
// session; so does "Run as different user". The session's user is the one
// signed in (WTSUserName, WTSDomainName):
// https://learn.microsoft.com/en-us/windows/win32/api/wtsapi32/nf-wtsapi32-wtsquerysessioninformationw
// An administrator's own elevated start is the same user with an elevated
// token (TokenElevation):
// https://learn.microsoft.com/en-us/windows/win32/api/winnt/ns-winnt-token_elevation
AccountFacts checkAccount() {
  AccountFacts facts;
  std::vector<char> ours = tokenUser(GetCurrentProcess());
  const std::wstring user = ours.empty() ? std::wstring() : accountName(sidOf(ours));
  const std::wstring sessionName = sessionText(WTSUserName);
  const std::wstring sessionUser = sessionText(WTSDomainName) + L"\\" + sessionName;
  facts.user = narrow(user);
  if (!sessionName.empty()) facts.sessionUser = narrow(sessionUser);
  if (!user.empty() && !sessionName.empty()) {
    facts.sameAsSessionUser = sameTextIgnoringCase(user, sessionUser) ? Known::Yes : Known::No;
  }
  HANDLE opened = nullptr;
  if (OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &opened)) {
    const OwnedHandle token(opened);
    TOKEN_ELEVATION elevation{};
    DWORD size = 0;
    if (GetTokenInformation(token.get(), TokenElevation, &elevation, sizeof elevation, &size)) {
      facts.elevated = elevation.TokenIsElevated != 0;
    }
  }
  return facts;
}

}  // namespace platform
