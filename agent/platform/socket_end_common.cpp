#include <array>
#include <cstring>

#include "platform/socket_end.hpp"

namespace platform {

namespace {

// A port in network byte order, read byte by byte so that the host's own
// order never enters into it (no ntohs: that needs a system header).
uint16_t hostPort(uint16_t networkPort) {
  std::array<uint8_t, 2> bytes{};
  std::memcpy(bytes.data(), &networkPort, bytes.size());
  return static_cast<uint16_t>(bytes[0] << 8 | bytes[1]);
}

}  // namespace

TcpEndpoint endpointFromNetwork(const void* address, uint16_t port) {
  TcpEndpoint endpoint;
  std::memcpy(endpoint.address.data(), address, endpoint.address.size());
  endpoint.port = hostPort(port);
  return endpoint;
}

std::optional<TcpEndpoint> endpointFromMappedIPv6(const void* address, uint16_t port) {
  static constexpr std::array<uint8_t, 12> kMappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  const auto* bytes = static_cast<const uint8_t*>(address);
  if (std::memcmp(bytes, kMappedPrefix.data(), kMappedPrefix.size()) != 0) return std::nullopt;
  return endpointFromNetwork(bytes + kMappedPrefix.size(), port);
}

}  // namespace platform
