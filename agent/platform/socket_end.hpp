#pragma once
// One end of a TCP connection (TcpEndpoint) from the forms the systems
// report it in. A socket address (sockaddr_in), a row of Windows' TCP table
// and an answer of Linux's socket diagnostics all hold an IPv4 address as
// its four bytes in the order they travel, and the port in network byte
// order; an IPv6 socket shows an IPv4 connection with the address mapped
// into IPv6 (::ffff:a.b.c.d). The socket code and the peer check on both
// systems convert through these, so the byte order is settled in one place
// and tested on every platform.
#include <cstdint>
#include <optional>

#include "platform/socket.hpp"

namespace platform {

// The end whose IPv4 address is the four bytes at `address` (an in_addr, a
// table row's address, a word of the diagnostics' address) and whose port
// is `port` in network byte order as the system holds it (sin_port, a
// table row's port, idiag_sport).
TcpEndpoint endpointFromNetwork(const void* address, uint16_t port);

// The same for the sixteen bytes of an IPv6 address at `address`: the IPv4
// end it maps; nothing for any address that is not IPv4-mapped, which can
// be no end of ours.
std::optional<TcpEndpoint> endpointFromMappedIPv6(const void* address, uint16_t port);

}  // namespace platform
