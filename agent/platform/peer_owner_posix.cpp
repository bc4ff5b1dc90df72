// Linux keeps the owner's user id with every socket. The kernel's socket
// diagnostics (NETLINK_SOCK_DIAG) look up one socket by its two ends and
// report its owner; /proc/net/tcp (tcp6 for IPv6 sockets, where an IPv4
// connection shows with a mapped address) lists every socket with its owner,
// and serves where the diagnostics are missing. Reading the whole table for
// each connection costs milliseconds once thousands of closed connections
// linger in it, so it is only the fall-back. The peer's socket is the one
// whose local end is our remote end and the other way round.
//
// The diagnostics' lookup of one socket passes over a socket bound to a
// device (SO_BINDTODEVICE, open to every user since Linux 5.7) unless the
// request names that device, and then answers with the listening socket on
// the same address and port, if there is one: another user's socket bound
// to "lo" on the port of the learner's own server would pass for the
// learner's. So the request names the loopback device, which finds sockets
// bound to no device as well, and an answer counts only when it is the
// peer's socket itself; any other sends the lookup to the table, which
// lists every socket with both its ends, whatever its device (reading it
// costs milliseconds on a busy machine, so it stays the last resort).
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

#include "platform/error_text.hpp"
#include "platform/owned_fd_posix.hpp"
#include "platform/peer_owner.hpp"
#include "platform/peer_socket.hpp"
#include "platform/proc_net_tcp.hpp"
#include "platform/socket_end.hpp"

namespace platform {

namespace {

constexpr const char* tcpTable = "/proc/net/tcp";
constexpr const char* tcp6Table = "/proc/net/tcp6";
constexpr bool kLittleEndianHost = std::endian::native == std::endian::little;

// What the kernel says of one socket.
enum class SocketAnswer {
  Owner,        // it exists and belongs to `uid`
  NoOwner,      // it exists, but its process has closed it
  NotFound,     // no such socket, another one (or no diagnostics for TCP): ask the table
  Failed,       // the question failed for a passing reason (`error`)
  Unavailable,  // the diagnostics cannot be asked at all
};

struct SocketOwner {
  SocketAnswer answer = SocketAnswer::Unavailable;
  uint32_t uid = 0;
  int error = 0;
};

// Errors that say the system has no such facility, as opposed to one that
// failed for a moment (out of descriptors, memory or buffers). Anything
// else counts as passing: a peer is never let in on an error we did not
// foresee.
bool isMissingFacility(int error) {
  return error == EAFNOSUPPORT || error == EPROTONOSUPPORT || error == ENOSYS || error == EPERM ||
         error == EACCES;
}

struct DiagRequest {
  nlmsghdr header;
  inet_diag_req_v2 body;
};

// Sends one request to the kernel's socket diagnostics and reads the first
// message of the answer into reply. The answer's length; 0 on failure, with
// errno saying why.
size_t askSockDiag(DiagRequest& request, char* reply, size_t size) {
  OwnedFd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!fd) return 0;
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  request.body.sdiag_protocol = IPPROTO_TCP;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  ssize_t sent;
  do {
    sent =
        ::sendto(fd.get(), &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel);
  } while (sent < 0 && errno == EINTR);
  if (sent != static_cast<ssize_t>(sizeof request)) {
    if (sent >= 0) errno = EPROTO;
    return 0;
  }
  for (;;) {
    ssize_t n = ::recv(fd.get(), reply, size, 0);
    if (n > 0) return static_cast<size_t>(n);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) errno = EPROTO;
    return 0;
  }
}

// The body of a netlink message.
template <class T>
const T* bodyOf(const nlmsghdr* header) {
  return reinterpret_cast<const T*>(reinterpret_cast<const char*>(header) + NLMSG_ALIGN(sizeof(nlmsghdr)));
}

// The error of an NLMSG_ERROR answer (a negative errno), or 0.
int errorOf(const nlmsghdr* header) {
  if (header->nlmsg_type != NLMSG_ERROR || header->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return 0;
  const auto* error = bodyOf<nlmsgerr>(header);
  return error->error;
}

// One end of the diagnostics' form: the address as four 32-bit words in
// network order, of which an IPv4 socket's uses the first and an IPv6
// socket's all four, an IPv4 connection's as an IPv4-mapped address.
std::optional<TcpEndpoint> endpointOf(uint8_t family, const __be32 (&address)[4], __be16 port) {
  if (family == AF_INET) return endpointFromNetwork(&address[0], port);
  return endpointFromMappedIPv6(address, port);
}

// The socket the kernel answered with, in the form isPeerSocket() takes;
// nothing when its address cannot be one of ours.
std::optional<ListedSocket> listedSocketOf(uint8_t family, const inet_diag_msg& socket) {
  std::optional<TcpEndpoint> local = endpointOf(family, socket.id.idiag_src, socket.id.idiag_sport);
  std::optional<TcpEndpoint> remote = endpointOf(family, socket.id.idiag_dst, socket.id.idiag_dport);
  if (!local || !remote) return std::nullopt;
  return ListedSocket{socket.idiag_state == TCP_LISTEN, *local, *remote};
}

// The loopback device's index; 0 (any device) when it has none.
unsigned loopbackIndex() {
  static const unsigned index = ::if_nametoindex("lo");
  return index;
}

// The peer's socket of our connection `ours`, as a socket of `family` (an
// IPv6 socket's ends as IPv4-mapped addresses).
SocketOwner sockDiagOwner(uint8_t family, const TcpEndpoints& ours) {
  const TcpEndpoint& local = ours.remote;
  const TcpEndpoint& remote = ours.local;
  DiagRequest request{};
  request.header.nlmsg_flags = NLM_F_REQUEST;
  request.body.sdiag_family = family;
  request.body.idiag_states = ~0u;
  request.body.id.idiag_sport = htons(local.port);
  request.body.id.idiag_dport = htons(remote.port);
  const size_t word = family == AF_INET6 ? 3 : 0;
  if (family == AF_INET6) {
    request.body.id.idiag_src[2] = htonl(0xffff);
    request.body.id.idiag_dst[2] = htonl(0xffff);
  }
  std::memcpy(&request.body.id.idiag_src[word], local.address.data(), 4);
  std::memcpy(&request.body.id.idiag_dst[word], remote.address.data(), 4);
  request.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  request.body.id.idiag_if = loopbackIndex();

  alignas(nlmsghdr) char reply[4096];
  size_t length = askSockDiag(request, reply, sizeof reply);
  if (length == 0) {
    const int error = errno;
    return {isMissingFacility(error) ? SocketAnswer::Unavailable : SocketAnswer::Failed, 0, error};
  }
  const auto* header = reinterpret_cast<const nlmsghdr*>(reply);
  if (length < sizeof(nlmsghdr) || header->nlmsg_len > length) return {SocketAnswer::Failed, 0, EPROTO};
  if (header->nlmsg_type == NLMSG_ERROR) {
    // ENOENT: no such socket, or no diagnostics for TCP sockets.
    const int error = -errorOf(header);
    if (error == ENOENT) return {SocketAnswer::NotFound, 0, error};
    return {isMissingFacility(error) ? SocketAnswer::Unavailable : SocketAnswer::Failed, 0, error};
  }
  if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY || header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
    return {SocketAnswer::Failed, 0, EPROTO};
  }
  const auto* socket = bodyOf<inet_diag_msg>(header);
  std::optional<ListedSocket> listed = listedSocketOf(family, *socket);
  if (!listed || !isPeerSocket(*listed, ours)) return {SocketAnswer::NotFound, 0, 0};
  if (socket->idiag_inode == 0) return {SocketAnswer::NoOwner, 0, 0};
  return {SocketAnswer::Owner, socket->idiag_uid, 0};
}

// Whether the diagnostics answer for TCP sockets: a listing of the sockets
// in no state at all answers with nothing, where a kernel without them
// answers an error. When they do not, the error text says why.
Result<> sockDiagWorks() {
  DiagRequest request{};
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.body.sdiag_family = AF_INET;
  request.body.idiag_states = 0;
  alignas(nlmsghdr) char reply[4096];
  size_t length = askSockDiag(request, reply, sizeof reply);
  if (length == 0) return Result<>::failure(lastErrorText("socket", "NETLINK_SOCK_DIAG"));
  const auto* header = reinterpret_cast<const nlmsghdr*>(reply);
  if (length >= sizeof(nlmsghdr) && header->nlmsg_type == NLMSG_DONE) return Result<>::success();
  int error = length >= sizeof(nlmsghdr) ? -errorOf(header) : 0;
  return Result<>::failure(
      errorText("socket", "NETLINK_SOCK_DIAG", static_cast<unsigned long>(error > 0 ? error : EPROTO)));
}

// The whole file; nothing when it cannot be read (errno says why).
std::optional<std::string> readTable(const char* path) {
  OwnedFd fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  std::string text;
  char chunk[16384];
  for (;;) {
    ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    text.append(chunk, static_cast<size_t>(n));
  }
  return text;
}

// The table is missing, or closed to us: the system offers no way to ask
// (as opposed to a passing failure, such as running out of descriptors).
bool tableIsMissing(int error) {
  return error == ENOENT || error == EACCES || error == ENOTDIR || error == EPERM;
}

PeerOwnerFacts factsFor(std::optional<uint32_t> uid) {
  PeerOwnerFacts facts;
  if (!uid) {
    facts.lookup = PeerLookup::NoOwner;
    return facts;
  }
  facts.lookup = PeerLookup::Found;
  facts.sameUser = *uid == ::geteuid() ? Known::Yes : Known::No;
  facts.owner = "uid " + std::to_string(*uid);
  return facts;
}

PeerOwnerFacts failed(std::string detail) {
  PeerOwnerFacts facts;
  facts.lookup = PeerLookup::Failed;
  facts.detail = std::move(detail);
  return facts;
}

PeerOwnerFacts factsFromTables(const TcpEndpoints& ends, bool sockDiagAvailable) {
  std::optional<std::string> table = readTable(tcpTable);
  if (!table) {
    const int error = errno;
    if (!sockDiagAvailable && tableIsMissing(error)) {
      PeerOwnerFacts facts;
      facts.lookup = PeerLookup::Unavailable;
      return facts;
    }
    return failed(errorText("open", tcpTable, static_cast<unsigned long>(error)));
  }
  // The peer's entry: its local end is our remote end.
  std::optional<uint32_t> uid = socketOwnerUid(*table, procNetTcpAddress(ends.remote, kLittleEndianHost),
                                               procNetTcpAddress(ends.local, kLittleEndianHost));
  if (!uid) {
    table = readTable(tcp6Table);
    if (!table) {
      const int error = errno;
      // No IPv6 on this system: then the peer is not there either.
      if (error == ENOENT) return factsFor(std::nullopt);
      return failed(errorText("open", tcp6Table, static_cast<unsigned long>(error)));
    }
    uid = socketOwnerUid(*table, procNetTcp6Address(ends.remote, kLittleEndianHost),
                         procNetTcp6Address(ends.local, kLittleEndianHost));
  }
  return factsFor(uid);
}

}  // namespace

Result<PeerLookupCheck> checkPeerLookup() {
  Result<> diag = sockDiagWorks();
  if (diag.ok()) return Result<PeerLookupCheck>::success({});
  if (readTable(tcpTable)) return Result<PeerLookupCheck>::success(PeerLookupCheck{.slower = diag.error});
  // Both ways are missing: the error says why for each.
  return Result<PeerLookupCheck>::failure(diag.error + "; " + lastErrorText("open", tcpTable));
}

PeerOwnerFacts lookUpPeerOwner(const TcpEndpoints& ends) {
  SocketOwner owner = sockDiagOwner(AF_INET, ends);
  if (owner.answer == SocketAnswer::NotFound) {
    owner = sockDiagOwner(AF_INET6, ends);
    // The diagnostics answered for IPv4: they are there, if not for IPv6.
    if (owner.answer == SocketAnswer::Unavailable) owner.answer = SocketAnswer::NotFound;
  }
  switch (owner.answer) {
    case SocketAnswer::Owner:
      return factsFor(owner.uid);
    case SocketAnswer::NoOwner:
      return factsFor(std::nullopt);
    case SocketAnswer::Failed:
      return failed(errorText("socket", "NETLINK_SOCK_DIAG", static_cast<unsigned long>(owner.error)));
    case SocketAnswer::NotFound:
      return factsFromTables(ends, true);
    case SocketAnswer::Unavailable:
      break;
  }
  return factsFromTables(ends, false);
}

}  // namespace platform
