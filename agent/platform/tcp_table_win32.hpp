#pragma once
// Windows lists every TCP socket with the process that owns it
// (GetExtendedTcpTable). The peer check reads the connections, the port
// holder lookup the listeners. Only Windows code includes this header.
#include <winsock2.h>
#include <windows.h>
#include <iphlpapi.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace platform {

// The table of one address family and class, as the call fills it; nothing
// when the call fails, and then *error (when given) says why. The table may
// grow between the size query and the fill, so the fill is tried a few
// times; a table that kept growing fails with ERROR_INSUFFICIENT_BUFFER.
// https://learn.microsoft.com/en-us/windows/win32/api/iphlpapi/nf-iphlpapi-getextendedtcptable
std::optional<std::vector<char>> fetchTcpTable(ULONG family, TCP_TABLE_CLASS tableClass,
                                               DWORD* error = nullptr);

// Ports in the table are in network byte order in the low 16 bits; the high
// bits may hold anything. As the table holds it (for endpointFromNetwork,
// socket_end.hpp), and as a number.
inline uint16_t tableNetworkPort(DWORD port) { return static_cast<uint16_t>(port & 0xffff); }
inline uint16_t tablePort(DWORD port) { return ntohs(tableNetworkPort(port)); }

}  // namespace platform
