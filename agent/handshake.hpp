#pragma once
// The server side of the WebSocket opening handshake: the checks of an
// upgrade request in order, the origin policy, the Sec-WebSocket-Key check
// and the Sec-WebSocket-Accept value with the small SHA-1 and Base64 they
// need.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "http_request.hpp"

struct HandshakeDecision {
  bool accepted = false;
  std::string reply;   // the bytes to send: the 101 reply, or the error reply
  std::string reason;  // why the handshake was refused, for the log
};

// Checks an upgrade request in a fixed order (Connection, Upgrade, method,
// version, origin, key) and builds the reply.
HandshakeDecision decideHandshake(const http::HttpRequest& request);

// The log line text for a refused handshake.
std::string upgradeFailedLog(const std::string& reason);

// The reason logged when the client sent bytes before it had our reply.
extern const char* const kEarlyDataReason;

// Whether a page from this origin may open a connection: one of the known
// playground origins exactly, or a preview deployment of the playground.
// An empty origin (a client that sends none) is refused.
bool allowed(std::string_view origin);

namespace ws {

std::array<uint8_t, 20> sha1(std::string_view data);

// Standard alphabet, with '=' padding.
std::string base64Encode(std::string_view data);

// Whether key is the padded standard Base64 form of exactly 16 bytes.
bool isValidClientKey(std::string_view key);

// The Sec-WebSocket-Accept value for a client's Sec-WebSocket-Key.
std::string websocketAccept(std::string_view clientKey);

}  // namespace ws
