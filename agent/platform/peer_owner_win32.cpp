// Windows lists every TCP connection with the process that owns it
// (GetExtendedTcpTable with TCP_TABLE_OWNER_PID_ALL). The peer's row is the
// one whose local end is our remote end; its process's token names its user.
//
// A process of another user, or an elevated one of our own, may refuse us
// its token: OpenProcess and OpenProcessToken are checked against its
// security descriptor ("Process Security and Access Rights"). Then its
// session tells another logon apart from our own. ProcessIdToSessionId
// takes a process id, but its documentation asks for PROCESS_QUERY_INFORMATION
// on the process, which we may lack just as well; the system's process list
// (WTSEnumerateProcessesW, "WTS_PROCESS_INFOW structure") names the session
// of every process, and its user where it can.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>
#include <wtsapi32.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "platform/error_text.hpp"
#include "platform/peer_owner.hpp"

namespace platform {

namespace {

// The table for one address family, as the call fills it; nothing when the
// call fails. The table may grow between the size query and the fill.
std::optional<std::vector<char>> tcpTable(ULONG family, DWORD* error = nullptr) {
  std::vector<char> buffer;
  DWORD size = 0;
  for (int attempt = 0; attempt < 5; ++attempt) {
    DWORD result = GetExtendedTcpTable(buffer.empty() ? nullptr : buffer.data(), &size, FALSE, family,
                                       TCP_TABLE_OWNER_PID_ALL, 0);
    if (result == NO_ERROR) return buffer;
    if (result != ERROR_INSUFFICIENT_BUFFER) {
      if (error) *error = result;
      return std::nullopt;
    }
    buffer.resize(size + 4096);
    size = static_cast<DWORD>(buffer.size());
  }
  if (error) *error = ERROR_INSUFFICIENT_BUFFER;
  return std::nullopt;
}

DWORD addressOf(const TcpEndpoint& endpoint) {
  DWORD address;
  std::memcpy(&address, endpoint.address.data(), sizeof address);
  return address;
}

// Ports in the table are in network byte order in the low 16 bits; the high
// bits may hold anything.
uint16_t portOf(DWORD tablePort) { return ntohs(static_cast<u_short>(tablePort & 0xffff)); }

// The owning process of the connection from `from` to `to`, 0 when none is
// listed; nothing when the table cannot be had (`error` says why).
std::optional<DWORD> ownerPidIPv4(const TcpEndpoint& from, const TcpEndpoint& to, DWORD& error) {
  std::optional<std::vector<char>> buffer = tcpTable(AF_INET, &error);
  if (!buffer) return std::nullopt;
  const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buffer->data());
  for (DWORD i = 0; i < table->dwNumEntries; ++i) {
    const MIB_TCPROW_OWNER_PID& row = table->table[i];
    if (row.dwLocalAddr == addressOf(from) && portOf(row.dwLocalPort) == from.port &&
        row.dwRemoteAddr == addressOf(to) && portOf(row.dwRemotePort) == to.port) {
      return row.dwOwningPid;
    }
  }
  return 0;
}

// An IPv6 socket connected to an IPv4 address is listed with mapped
// addresses (::ffff:a.b.c.d) in the IPv6 table.
bool isMapped(const UCHAR (&address)[16], const TcpEndpoint& endpoint) {
  static const UCHAR prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(address, prefix, sizeof prefix) == 0 &&
         std::memcmp(address + 12, endpoint.address.data(), 4) == 0;
}

std::optional<DWORD> ownerPidIPv6(const TcpEndpoint& from, const TcpEndpoint& to, DWORD& error) {
  std::optional<std::vector<char>> buffer = tcpTable(AF_INET6, &error);
  if (!buffer) return std::nullopt;
  const auto* table = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(buffer->data());
  for (DWORD i = 0; i < table->dwNumEntries; ++i) {
    const MIB_TCP6ROW_OWNER_PID& row = table->table[i];
    if (isMapped(row.ucLocalAddr, from) && portOf(row.dwLocalPort) == from.port &&
        isMapped(row.ucRemoteAddr, to) && portOf(row.dwRemotePort) == to.port) {
      return row.dwOwningPid;
    }
  }
  return 0;
}

class Handle {
 public:
  explicit Handle(HANDLE h = nullptr) : h_(h) {}
  ~Handle() {
    if (h_) CloseHandle(h_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE* out() { return &h_; }
  HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }

 private:
  HANDLE h_;
};

// The user SID in a process token (a TOKEN_USER with its SID after it);
// empty when it cannot be read.
std::vector<char> tokenUser(HANDLE process) {
  Handle token;
  if (!OpenProcessToken(process, TOKEN_QUERY, token.out())) return {};
  DWORD size = 0;
  GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  if (size == 0) return {};
  std::vector<char> user(size);
  if (!GetTokenInformation(token.get(), TokenUser, user.data(), size, &size)) return {};
  return user;
}

PSID sidOf(std::vector<char>& user) { return reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid; }

// The system's own account, S-1-5-18 ("Well-known SIDs").
bool isLocalSystem(PSID sid) { return sid != nullptr && IsWellKnownSid(sid, WinLocalSystemSid); }

// The table call is missing from this system, rather than failing for a
// moment ("GetExtendedTcpTable function": it returns the error code
// itself; a system without the call or the table class says so with these).
bool isMissingCall(DWORD error) {
  return error == ERROR_NOT_SUPPORTED || error == ERROR_CALL_NOT_IMPLEMENTED || error == ERROR_PROC_NOT_FOUND;
}

PeerOwnerFacts failed(const char* operation, const std::string& what, DWORD error) {
  PeerOwnerFacts facts;
  facts.lookup = PeerLookup::Failed;
  facts.detail = errorText(operation, what, error);
  return facts;
}

// What the system's process list says of a process.
struct ListedProcess {
  bool found = false;
  DWORD session = 0;
  std::vector<char> sid;  // empty when the list does not give the user
};

ListedProcess fromProcessList(DWORD pid) {
  ListedProcess listed;
  WTS_PROCESS_INFOW* processes = nullptr;
  DWORD count = 0;
  if (!WTSEnumerateProcessesW(WTS_CURRENT_SERVER_HANDLE, 0, 1, &processes, &count)) return listed;
  for (DWORD i = 0; i < count; ++i) {
    if (processes[i].ProcessId != pid) continue;
    listed.found = true;
    listed.session = processes[i].SessionId;
    PSID sid = processes[i].pUserSid;
    if (sid && IsValidSid(sid)) {
      const char* bytes = static_cast<const char*>(sid);
      listed.sid.assign(bytes, bytes + GetLengthSid(sid));
    }
    break;
  }
  WTSFreeMemory(processes);
  return listed;
}

// The owner's user and session, when its token is closed to us.
void factsFromProcessList(DWORD pid, std::vector<char>& ours, PeerOwnerFacts& facts) {
  ListedProcess listed = fromProcessList(pid);
  if (!listed.sid.empty()) facts.localSystem = isLocalSystem(listed.sid.data());
  if (!listed.sid.empty() && !ours.empty()) {
    facts.sameUser = EqualSid(listed.sid.data(), sidOf(ours)) ? Known::Yes : Known::No;
  }
  DWORD theirs = 0;
  DWORD own = 0;
  bool haveTheirs = ProcessIdToSessionId(pid, &theirs) != 0;
  if (!haveTheirs && listed.found) {
    theirs = listed.session;
    haveTheirs = true;
  }
  if (haveTheirs && ProcessIdToSessionId(GetCurrentProcessId(), &own)) {
    facts.sameSession = theirs == own ? Known::Yes : Known::No;
  }
}

}  // namespace

Result<> checkPeerLookup(std::string& /*slower*/) {
  DWORD error = 0;
  if (!tcpTable(AF_INET, &error) && isMissingCall(error)) {
    return Result<>::failure(errorText("GetExtendedTcpTable", "TCP_TABLE_OWNER_PID_ALL", error));
  }
  if (tokenUser(GetCurrentProcess()).empty()) {
    return Result<>::failure(lastErrorText("OpenProcessToken", "self"));
  }
  return Result<>::success();
}

PeerOwnerFacts lookUpPeerOwner(const TcpEndpoints& ends) {
  PeerOwnerFacts facts;
  // The peer's row: its local end is our remote end.
  DWORD error = 0;
  std::optional<DWORD> pid = ownerPidIPv4(ends.remote, ends.local, error);
  if (!pid) {
    if (isMissingCall(error)) {
      facts.lookup = PeerLookup::Unavailable;
      return facts;
    }
    // Out of memory, or a table that kept changing while we read it.
    return failed("GetExtendedTcpTable", "TCP_TABLE_OWNER_PID_ALL", error);
  }
  if (*pid == 0) {
    pid = ownerPidIPv6(ends.remote, ends.local, error);
    if (!pid) return failed("GetExtendedTcpTable", "TCP_TABLE_OWNER_PID_ALL (IPv6)", error);
  }
  // No row, or one without a process: a socket its process has closed
  // (and, under Wine, a client that is not a Windows process).
  facts.lookup = PeerLookup::NoOwner;
  if (*pid == 0) return facts;
  facts.owner = "pid " + std::to_string(*pid);

  Handle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, *pid));
  if (!process) {
    error = GetLastError();
    // "OpenProcess function": a process id that names no process fails
    // with ERROR_INVALID_PARAMETER.
    if (error == ERROR_INVALID_PARAMETER) {
      facts.lookup = PeerLookup::OwnerGone;
      return facts;
    }
    if (error != ERROR_ACCESS_DENIED) return failed("OpenProcess", facts.owner, error);
  } else {
    // A handle can still be had to a process that has exited while somebody
    // holds it open; it owns no socket any more.
    DWORD exitCode = 0;
    if (GetExitCodeProcess(process.get(), &exitCode) && exitCode != STILL_ACTIVE) {
      facts.lookup = PeerLookup::OwnerGone;
      return facts;
    }
  }
  facts.lookup = PeerLookup::Found;
  std::vector<char> theirs = process ? tokenUser(process.get()) : std::vector<char>{};
  std::vector<char> ours = tokenUser(GetCurrentProcess());
  if (theirs.empty() || ours.empty()) {
    factsFromProcessList(*pid, ours, facts);
    return facts;
  }
  facts.localSystem = isLocalSystem(sidOf(theirs));
  facts.sameUser = EqualSid(sidOf(theirs), sidOf(ours)) ? Known::Yes : Known::No;
  return facts;
}

}  // namespace platform
