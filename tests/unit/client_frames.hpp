#pragma once
// Frames as a browser sends them, and payloads to put in them, for the
// tests of the frame reader and of a connection.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace client_frames {

constexpr uint8_t kFin = 0x80;
constexpr uint8_t kText = 0x1, kBinary = 0x2, kContinuation = 0x0;
constexpr uint8_t kClose = 0x8, kPing = 0x9, kPong = 0xA;

// A frame as a browser sends it: masked, with the shortest length encoding
// unless a longer one is asked for. The mask's bytes differ so that an
// offset mistake in unmasking shows.
inline std::string clientFrame(uint8_t firstByte, std::string_view payload, bool masked = true) {
  static constexpr std::array<uint8_t, 4> mask = {0x37, 0xfa, 0x21, 0x3d};
  std::string frame(1, static_cast<char>(firstByte));
  const uint8_t maskBit = masked ? 0x80 : 0x00;
  const size_t n = payload.size();
  if (n <= 125) {
    frame.push_back(static_cast<char>(maskBit | n));
  } else if (n <= 0xFFFF) {
    frame.push_back(static_cast<char>(maskBit | 126));
    for (int shift = 8; shift >= 0; shift -= 8) frame.push_back(static_cast<char>((n >> shift) & 0xFF));
  } else {
    frame.push_back(static_cast<char>(maskBit | 127));
    for (int shift = 56; shift >= 0; shift -= 8) frame.push_back(static_cast<char>((n >> shift) & 0xFF));
  }
  if (!masked) return frame.append(payload);
  for (uint8_t m : mask) frame.push_back(static_cast<char>(m));
  for (size_t i = 0; i < n; ++i) {
    frame.push_back(static_cast<char>(static_cast<uint8_t>(payload[i]) ^ mask[i % 4]));
  }
  return frame;
}

inline std::string closePayload(uint16_t code, std::string_view reason = {}) {
  std::string payload{static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
  return payload.append(reason);
}

inline std::string patterned(size_t size) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
  return s;
}

}  // namespace client_frames
