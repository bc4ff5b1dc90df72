#pragma once
// The Sec-WebSocket-Key check and the Sec-WebSocket-Accept value of the
// opening handshake, with the small SHA-1 and Base64 they need.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace ws {

std::array<uint8_t, 20> sha1(std::string_view data);

// Standard alphabet, with '=' padding.
std::string base64Encode(std::string_view data);

// Whether key is the padded standard Base64 form of exactly 16 bytes.
bool isValidClientKey(std::string_view key);

// The Sec-WebSocket-Accept value for a client's Sec-WebSocket-Key.
std::string websocketAccept(std::string_view clientKey);

}  // namespace ws
