#include <array>
#include <charconv>

#include "platform/proc_net_tcp.hpp"
#include "text.hpp"

namespace platform {
namespace {

// One number of the table: four address bytes read in the host's byte order.
uint32_t hostOrderWord(uint8_t b0, uint8_t b1, uint8_t b2, uint8_t b3, bool littleEndianHost) {
  if (littleEndianHost) {
    return static_cast<uint32_t>(b0) | static_cast<uint32_t>(b1) << 8 | static_cast<uint32_t>(b2) << 16 |
           static_cast<uint32_t>(b3) << 24;
  }
  return static_cast<uint32_t>(b3) | static_cast<uint32_t>(b2) << 8 | static_cast<uint32_t>(b1) << 16 |
         static_cast<uint32_t>(b0) << 24;
}

// value in exactly `digits` upper-case hex digits, zero-padded; value
// always fits.
std::string hex(uint32_t value, int digits) {
  std::string out(static_cast<size_t>(digits), '0');
  for (size_t i = out.size(); i-- > 0; value >>= 4) out[i] = text::kUpperHexDigits[value & 0xF];
  return out;
}

// Splits a line into as many leading fields (separated by blanks) as fit;
// returns how many it found.
size_t splitFields(std::string_view line, std::array<std::string_view, 10>& fields) {
  size_t found = 0;
  size_t pos = 0;
  while (found < fields.size()) {
    pos = line.find_first_not_of(" \t", pos);
    if (pos == std::string_view::npos) break;
    size_t end = line.find_first_of(" \t", pos);
    if (end == std::string_view::npos) end = line.size();
    fields[found++] = line.substr(pos, end - pos);
    pos = end;
  }
  return found;
}

std::optional<uint64_t> decimal(std::string_view text) {
  uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::string procNetTcpAddress(const TcpEndpoint& endpoint, bool littleEndianHost) {
  const auto& a = endpoint.address;
  return hex(hostOrderWord(a[0], a[1], a[2], a[3], littleEndianHost), 8) + ":" + hex(endpoint.port, 4);
}

std::string procNetTcp6Address(const TcpEndpoint& endpoint, bool littleEndianHost) {
  const auto& a = endpoint.address;
  return hex(0, 8) + hex(0, 8) + hex(hostOrderWord(0, 0, 0xff, 0xff, littleEndianHost), 8) +
         hex(hostOrderWord(a[0], a[1], a[2], a[3], littleEndianHost), 8) + ":" + hex(endpoint.port, 4);
}

std::optional<uint32_t> socketOwnerUid(std::string_view table, std::string_view local,
                                       std::string_view remote) {
  // "  sl  local_address rem_address   st tx_queue:rx_queue tr:tm->when retrnsmt   uid  timeout inode ..."
  constexpr size_t kLocalField = 1, kRemoteField = 2, kStateField = 3, kUidField = 7, kInodeField = 9;
  constexpr std::string_view kListening = "0A";  // TCP_LISTEN
  size_t pos = 0;
  while (pos < table.size()) {
    size_t end = table.find('\n', pos);
    if (end == std::string_view::npos) end = table.size();
    std::string_view line = table.substr(pos, end - pos);
    pos = end + 1;
    std::array<std::string_view, 10> fields;
    if (splitFields(line, fields) < fields.size()) continue;
    // Hex digits compare without regard to case, so that a table written in
    // lower case matches too.
    bool sameEnds = text::equalsIgnoringAsciiCase(fields[kLocalField], local) &&
                    text::equalsIgnoringAsciiCase(fields[kRemoteField], remote);
    // A listener holds a port, not a connection: never the peer's socket.
    if (!sameEnds || fields[kStateField] == kListening) continue;
    std::optional<uint64_t> uid = decimal(fields[kUidField]);
    std::optional<uint64_t> inode = decimal(fields[kInodeField]);
    if (!uid || !inode || *inode == 0 || *uid > UINT32_MAX) continue;
    return static_cast<uint32_t>(*uid);
  }
  return std::nullopt;
}

}  // namespace platform
