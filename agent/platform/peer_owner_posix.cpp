// Linux keeps the owner's user id with every socket and lists it in
// /proc/net/tcp (tcp6 for IPv6 sockets, where an IPv4 connection shows with
// a mapped address). The peer's socket is the entry whose local end is our
// remote end and the other way round.
#include <fcntl.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <optional>
#include <string>

#include "platform/error_text.hpp"
#include "platform/peer_owner.hpp"
#include "proc_net_tcp.hpp"

namespace platform {

namespace {

constexpr const char* tcpTable = "/proc/net/tcp";
constexpr const char* tcp6Table = "/proc/net/tcp6";
constexpr bool littleEndianHost = std::endian::native == std::endian::little;

// The whole file; nothing when it cannot be read (errno says why).
std::optional<std::string> readTable(const char* path) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char chunk[16384];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    text.append(chunk, static_cast<size_t>(n));
  }
  ::close(fd);
  return text;
}

// The table is missing, or closed to us: the system offers no way to ask
// (as opposed to a passing failure, such as running out of descriptors).
bool tableIsMissing() { return errno == ENOENT || errno == EACCES || errno == ENOTDIR; }

}  // namespace

std::string peerLookupUnavailable() {
  if (readTable(tcpTable)) return {};
  return lastErrorText("open", tcpTable);
}

PeerOwnerFacts lookUpPeerOwner(const TcpEndpoints& ends) {
  PeerOwnerFacts facts;
  std::optional<std::string> table = readTable(tcpTable);
  if (!table) {
    facts.lookupAvailable = !tableIsMissing();
    return facts;
  }
  // The peer's entry: its local end is our remote end.
  std::optional<uint32_t> uid = socketOwnerUid(*table, procNetTcpAddress(ends.remote, littleEndianHost),
                                               procNetTcpAddress(ends.local, littleEndianHost));
  if (!uid && (table = readTable(tcp6Table))) {
    uid = socketOwnerUid(*table, procNetTcp6Address(ends.remote, littleEndianHost),
                         procNetTcp6Address(ends.local, littleEndianHost));
  }
  if (!uid) return facts;
  facts.ownerFound = true;
  facts.sameUser = *uid == ::geteuid() ? Known::Yes : Known::No;
  facts.owner = "uid " + std::to_string(*uid);
  return facts;
}

}  // namespace platform
