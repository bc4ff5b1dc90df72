#pragma once
// The server side of the WebSocket opening handshake.
#include <string>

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
