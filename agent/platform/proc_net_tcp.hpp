#pragma once
// Reading Linux's tables of TCP sockets, /proc/net/tcp and /proc/net/tcp6,
// to learn which user owns the peer's end of a loopback connection. Only
// peer_owner_posix.cpp reads the tables; this is pure text work, so it builds
// (and is tested) on every platform.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/socket.hpp"

namespace platform {

// An endpoint as /proc/net/tcp writes it, e.g. "0100007F:2338" for
// 127.0.0.1:9016 on a little-endian machine: the kernel prints the address's
// four bytes (kept in network order) as one number of the host's byte order,
// and the port as a plain number.
std::string procNetTcpAddress(const TcpEndpoint& endpoint, bool littleEndianHost);

// The same endpoint in /proc/net/tcp6, where an IPv6 socket connected to an
// IPv4 address shows it mapped (::ffff:127.0.0.1), in four such numbers.
std::string procNetTcp6Address(const TcpEndpoint& endpoint, bool littleEndianHost);

// The user id owning the socket whose local address is `local` and remote
// address is `remote` (both in the table's form), a listening socket never.
// Nothing when the table has no such socket, or only one without an owner: a
// socket its process has closed (inode 0) no longer belongs to anybody.
std::optional<uint32_t> socketOwnerUid(std::string_view table, std::string_view local,
                                       std::string_view remote);

}  // namespace platform
