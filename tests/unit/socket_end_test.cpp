/*
 * Checks how raw address bytes and a port in network order become a TcpEndpoint, both for IPv4 and
 * for IPv6 addresses that wrap an IPv4 one.
 */
#include "platform/socket_end.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>

namespace {

using platform::TcpEndpoint;

// A port as a system holds it: its two bytes in network order, high first.
uint16_t networkPort(uint16_t port) {
  // Shifts pick the bytes by value, so the host's own byte order plays no part: 9400 is 0x24b8 and
  // is stored as 24 b8.
  const std::array<uint8_t, 2> bytes = {static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port & 0xff)};
  uint16_t held = 0;
  std::memcpy(&held, bytes.data(), bytes.size());
  return held;
}

// Ports whose two bytes differ, so that a swapped byte order shows.
TEST(SocketEnd, AnIPv4EndKeepsItsBytesInOrderAndReadsThePortInNetworkOrder) {
  const std::array<uint8_t, 4> address = {127, 0, 0, 1};
  // Port 1 is 00 01 and would read as 256 if swapped; 65535 is the top of the range.
  for (uint16_t port : {uint16_t{9400}, uint16_t{0x1234}, uint16_t{1}, uint16_t{65535}}) {
    const TcpEndpoint end = platform::endpointFromNetwork(address.data(), networkPort(port));
    EXPECT_EQ(end, (TcpEndpoint{{127, 0, 0, 1}, port})) << port;
  }
}

TEST(SocketEnd, AnIPv6AddressCountsOnlyWhenItMapsAnIPv4One) {
  struct Case {
    const char* what;
    std::array<uint8_t, 16> address;
    std::optional<TcpEndpoint> end;
  };
  // A mapped address is ten zero bytes, then ff ff, then the IPv4 bytes. The translated form has
  // ff ff two bytes early, and the fe80 row has it in place after a nonzero start.
  const Case cases[] = {
      {"::ffff:127.0.0.1",
       {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1},
       TcpEndpoint{{127, 0, 0, 1}, 9400}},
      {"::ffff:10.1.2.3",
       {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 1, 2, 3},
       TcpEndpoint{{10, 1, 2, 3}, 9400}},
      {"::1", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, std::nullopt},
      {"::127.0.0.1, the old IPv4-compatible form",
       {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 127, 0, 0, 1},
       std::nullopt},
      {"::ffff:0:127.0.0.1, IPv4-translated",
       {0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0, 0, 127, 0, 0, 1},
       std::nullopt},
      {"fe80::ffff:7f00:1", {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1}, std::nullopt},
  };
  for (const Case& c : cases) {
    // Comparing optionals also fails when an end appears where nullopt is expected.
    EXPECT_EQ(platform::endpointFromMappedIPv6(c.address.data(), networkPort(9400)), c.end) << c.what;
  }
}

}  // namespace
