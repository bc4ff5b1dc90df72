// Windows lists every TCP connection with the process that owns it
// (GetExtendedTcpTable with TCP_TABLE_OWNER_PID_CONNECTIONS). The peer's row
// is the one whose local end is our remote end; its process's token names
// its user.
//
// When the owner's token is closed to us, its session tells another logon
// apart from our own. ProcessIdToSessionId takes a process id, but its
// documentation asks for PROCESS_QUERY_INFORMATION on the process, which we
// may lack just as well; the process list names the session of every process.
#include <optional>
#include <string>
#include <vector>

#include "platform/error_text.hpp"
#include "platform/owned_handle_win32.hpp"
#include "platform/peer_owner.hpp"
#include "platform/peer_socket.hpp"
#include "platform/process_owner_win32.hpp"
#include "platform/socket_end.hpp"
#include "platform/tcp_table_win32.hpp"

namespace platform {

namespace {

// The connections' table of one address family; nothing when the call fails
// (`error` says why). Connected endpoints only: the peer's socket is one,
// and listeners are never it. The table's cost grows with its rows (Wine
// finds each row's process by looking through the open files of every
// process, even for a closed connection's TIME_WAIT row that no process
// owns), so it asks for no rows it would pass over. "TCP_TABLE_CLASS
// enumeration": TCP_TABLE_OWNER_PID_CONNECTIONS holds "all connected TCP
// endpoints on the local computer".
std::optional<std::vector<char>> tcpTable(ULONG family, DWORD* error = nullptr) {
  return fetchTcpTable(family, TCP_TABLE_OWNER_PID_CONNECTIONS, error);
}

// The owning process of the peer's socket of our connection `ours`, 0 when
// none is listed; nothing when the table cannot be had (`error` says why).
// A listener's row (MIB_TCP_STATE_LISTEN, remote end 0) shares the peer's
// local end when it listens on the peer's port, and is never taken for it.
std::optional<DWORD> ownerPidIPv4(const TcpEndpoints& ours, DWORD& error) {
  std::optional<std::vector<char>> buffer = tcpTable(AF_INET, &error);
  if (!buffer) return std::nullopt;
  const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buffer->data());
  for (DWORD i = 0; i < table->dwNumEntries; ++i) {
    const MIB_TCPROW_OWNER_PID& row = table->table[i];
    ListedSocket listed{row.dwState == MIB_TCP_STATE_LISTEN,
                        endpointFromNetwork(&row.dwLocalAddr, tableNetworkPort(row.dwLocalPort)),
                        endpointFromNetwork(&row.dwRemoteAddr, tableNetworkPort(row.dwRemotePort))};
    if (isPeerSocket(listed, ours)) return row.dwOwningPid;
  }
  return 0;
}

// An IPv6 socket connected to an IPv4 address is listed with mapped
// addresses (::ffff:a.b.c.d) in the IPv6 table; any other address is none
// of ours.
std::optional<DWORD> ownerPidIPv6(const TcpEndpoints& ours, DWORD& error) {
  std::optional<std::vector<char>> buffer = tcpTable(AF_INET6, &error);
  if (!buffer) return std::nullopt;
  const auto* table = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(buffer->data());
  for (DWORD i = 0; i < table->dwNumEntries; ++i) {
    const MIB_TCP6ROW_OWNER_PID& row = table->table[i];
    std::optional<TcpEndpoint> local =
        endpointFromMappedIPv6(row.ucLocalAddr, tableNetworkPort(row.dwLocalPort));
    std::optional<TcpEndpoint> remote =
        endpointFromMappedIPv6(row.ucRemoteAddr, tableNetworkPort(row.dwRemotePort));
    if (!local || !remote) continue;
    if (isPeerSocket({row.dwState == MIB_TCP_STATE_LISTEN, *local, *remote}, ours)) return row.dwOwningPid;
  }
  return 0;
}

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

// The owner's user and session, when its token is closed to us.
void factsFromProcessList(DWORD pid, std::vector<char>& ours, PeerOwnerFacts& facts) {
  ListedProcess listed = findListedProcess(pid);
  if (!listed.sid.empty()) facts.localSystem = isLocalSystem(listed.sid.data());
  if (!listed.sid.empty() && !ours.empty()) {
    facts.sameUser = EqualSid(listed.sid.data(), sidOf(ours)) ? Known::Yes : Known::No;
  }
  std::optional<DWORD> theirs = sessionOf(pid);
  if (!theirs && listed.found) theirs = listed.session;
  if (!theirs) return;
  if (std::optional<DWORD> own = sessionOf(GetCurrentProcessId())) {
    facts.sameSession = *theirs == *own ? Known::Yes : Known::No;
  }
}

}  // namespace

// Windows has one way only: there is never a slower one.
Result<PeerLookupCheck> checkPeerLookup() {
  DWORD error = 0;
  if (!tcpTable(AF_INET, &error) && isMissingCall(error)) {
    return Result<PeerLookupCheck>::failure(
        errorText("GetExtendedTcpTable", "TCP_TABLE_OWNER_PID_CONNECTIONS", error));
  }
  if (tokenUser(GetCurrentProcess()).empty()) {
    return Result<PeerLookupCheck>::failure(lastErrorText("OpenProcessToken", "self"));
  }
  return Result<PeerLookupCheck>::success({});
}

PeerOwnerFacts lookUpPeerOwner(const TcpEndpoints& ends) {
  PeerOwnerFacts facts;
  // The peer's row: its local end is our remote end.
  DWORD error = 0;
  std::optional<DWORD> pid = ownerPidIPv4(ends, error);
  if (!pid) {
    if (isMissingCall(error)) {
      facts.lookup = PeerLookup::Unavailable;
      return facts;
    }
    // Out of memory, or a table that kept changing while we read it.
    return failed("GetExtendedTcpTable", "TCP_TABLE_OWNER_PID_CONNECTIONS", error);
  }
  if (*pid == 0) {
    pid = ownerPidIPv6(ends, error);
    if (!pid) return failed("GetExtendedTcpTable", "TCP_TABLE_OWNER_PID_CONNECTIONS (IPv6)", error);
  }
  // No row, or one without a process: a socket its process has closed
  // (and, under Wine, a client that is not a Windows process).
  facts.lookup = PeerLookup::NoOwner;
  if (*pid == 0) return facts;
  facts.owner = "pid " + std::to_string(*pid);

  OwnedHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, *pid));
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
