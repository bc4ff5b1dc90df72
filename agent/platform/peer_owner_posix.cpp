// Linux keeps the owner's user id with every socket. The kernel's socket
// diagnostics (NETLINK_SOCK_DIAG) look up one socket by its two ends and
// report its owner; /proc/net/tcp (tcp6 for IPv6 sockets, where an IPv4
// connection shows with a mapped address) lists every socket with its owner,
// and serves where the diagnostics are missing. Reading the whole table for
// each connection costs milliseconds once thousands of closed connections
// linger in it, so it is only the fall-back. The peer's socket is the one
// whose local end is our remote end and the other way round.
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

#include "platform/error_text.hpp"
#include "platform/peer_owner.hpp"
#include "proc_net_tcp.hpp"

namespace platform {

namespace {

constexpr const char* tcpTable = "/proc/net/tcp";
constexpr const char* tcp6Table = "/proc/net/tcp6";
constexpr bool kLittleEndianHost = std::endian::native == std::endian::little;

// What the kernel says of one socket.
enum class SocketAnswer {
  Owner,       // it exists and belongs to `uid`
  NoOwner,     // it exists, but its process has closed it
  NotFound,    // no such socket (or no diagnostics for TCP): ask the table
  Unavailable  // the diagnostics cannot be asked at all
};

struct SocketOwner {
  SocketAnswer answer = SocketAnswer::Unavailable;
  uint32_t uid = 0;
};

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

struct DiagRequest {
  nlmsghdr header;
  inet_diag_req_v2 body;
};

// Sends one request to the kernel's socket diagnostics and reads the first
// message of the answer into reply. The answer's length; 0 on failure.
size_t askSockDiag(DiagRequest& request, char* reply, size_t size) {
  Fd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (fd.get() < 0) return 0;
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  request.body.sdiag_protocol = IPPROTO_TCP;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd.get(), &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) !=
      static_cast<ssize_t>(sizeof request)) {
    return 0;
  }
  for (;;) {
    ssize_t n = ::recv(fd.get(), reply, size, 0);
    if (n > 0) return static_cast<size_t>(n);
    if (n < 0 && errno == EINTR) continue;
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

// The socket of `family` whose local end is `local` and remote end `remote`
// (an IPv6 socket's ends as IPv4-mapped addresses).
SocketOwner sockDiagOwner(uint8_t family, const TcpEndpoint& local, const TcpEndpoint& remote) {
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

  alignas(nlmsghdr) char reply[4096];
  size_t length = askSockDiag(request, reply, sizeof reply);
  const auto* header = reinterpret_cast<const nlmsghdr*>(reply);
  if (length < sizeof(nlmsghdr) || header->nlmsg_len > length) return {SocketAnswer::Unavailable, 0};
  if (header->nlmsg_type == NLMSG_ERROR) {
    // ENOENT: no such socket, or no diagnostics for TCP sockets.
    return {errorOf(header) == -ENOENT ? SocketAnswer::NotFound : SocketAnswer::Unavailable, 0};
  }
  if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY || header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
    return {SocketAnswer::Unavailable, 0};
  }
  const auto* socket = bodyOf<inet_diag_msg>(header);
  if (socket->idiag_inode == 0) return {SocketAnswer::NoOwner, 0};
  return {SocketAnswer::Owner, socket->idiag_uid};
}

// Whether the diagnostics answer for TCP sockets: a listing of the sockets
// in no state at all answers with nothing, where a kernel without them
// answers an error.
bool sockDiagWorks() {
  DiagRequest request{};
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.body.sdiag_family = AF_INET;
  request.body.idiag_states = 0;
  alignas(nlmsghdr) char reply[4096];
  size_t length = askSockDiag(request, reply, sizeof reply);
  const auto* header = reinterpret_cast<const nlmsghdr*>(reply);
  return length >= sizeof(nlmsghdr) && header->nlmsg_type == NLMSG_DONE;
}

// The whole file; nothing when it cannot be read (errno says why).
std::optional<std::string> readTable(const char* path) {
  Fd fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::nullopt;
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
bool tableIsMissing() { return errno == ENOENT || errno == EACCES || errno == ENOTDIR; }

PeerOwnerFacts factsFor(std::optional<uint32_t> uid) {
  PeerOwnerFacts facts;
  if (!uid) return facts;
  facts.ownerFound = true;
  facts.sameUser = *uid == ::geteuid() ? Known::Yes : Known::No;
  facts.owner = "uid " + std::to_string(*uid);
  return facts;
}

PeerOwnerFacts factsFromTables(const TcpEndpoints& ends, bool sockDiagAnswered) {
  std::optional<std::string> table = readTable(tcpTable);
  if (!table) {
    PeerOwnerFacts facts;
    facts.lookupAvailable = sockDiagAnswered || !tableIsMissing();
    return facts;
  }
  // The peer's entry: its local end is our remote end.
  std::optional<uint32_t> uid = socketOwnerUid(*table, procNetTcpAddress(ends.remote, kLittleEndianHost),
                                               procNetTcpAddress(ends.local, kLittleEndianHost));
  if (!uid && (table = readTable(tcp6Table))) {
    uid = socketOwnerUid(*table, procNetTcp6Address(ends.remote, kLittleEndianHost),
                         procNetTcp6Address(ends.local, kLittleEndianHost));
  }
  return factsFor(uid);
}

}  // namespace

Result<> checkPeerLookup() {
  if (sockDiagWorks() || readTable(tcpTable)) return Result<>::success();
  return Result<>::failure(lastErrorText("open", tcpTable));
}

PeerOwnerFacts lookUpPeerOwner(const TcpEndpoints& ends) {
  SocketOwner owner = sockDiagOwner(AF_INET, ends.remote, ends.local);
  if (owner.answer == SocketAnswer::NotFound) owner = sockDiagOwner(AF_INET6, ends.remote, ends.local);
  switch (owner.answer) {
    case SocketAnswer::Owner:
      return factsFor(owner.uid);
    case SocketAnswer::NoOwner:
      return factsFor(std::nullopt);
    case SocketAnswer::NotFound:
      return factsFromTables(ends, true);
    case SocketAnswer::Unavailable:
      break;
  }
  return factsFromTables(ends, false);
}

}  // namespace platform
