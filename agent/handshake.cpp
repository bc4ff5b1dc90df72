#include "handshake.hpp"

#include "handshake_key.hpp"
#include "origin.hpp"

const char* const kEarlyDataReason = "websocket: client sent data before handshake is complete";

namespace {

constexpr const char* kNotWebsocket = "websocket: the client is not using the websocket protocol: ";

// The reason stays in the log; the client only learns the status.
HandshakeDecision refuse(int status, const char* statusText, std::string reason) {
  std::string body = std::string(statusText) + "\n";
  std::string reply = "HTTP/1.1 " + std::to_string(status) + " " + statusText + "\r\n";
  reply += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  reply += "Content-Type: text/plain; charset=utf-8\r\n";
  // Every refusal names the one protocol version spoken here, so that a
  // client that offered another can tell what to retry with.
  reply += "Sec-Websocket-Version: 13\r\n";
  reply += "X-Content-Type-Options: nosniff\r\n";
  reply += "\r\n";
  reply += body;
  return HandshakeDecision{false, std::move(reply), std::move(reason)};
}

}  // namespace

HandshakeDecision decideHandshake(const http::HttpRequest& request) {
  using http::headerHasToken;
  if (!headerHasToken(request, "Connection", "upgrade")) {
    return refuse(400, "Bad Request",
                  std::string(kNotWebsocket) + "'upgrade' token not found in 'Connection' header");
  }
  if (!headerHasToken(request, "Upgrade", "websocket")) {
    return refuse(400, "Bad Request",
                  std::string(kNotWebsocket) + "'websocket' token not found in 'Upgrade' header");
  }
  if (request.method != "GET") {
    return refuse(405, "Method Not Allowed", std::string(kNotWebsocket) + "request method is not GET");
  }
  if (!headerHasToken(request, "Sec-Websocket-Version", "13")) {
    return refuse(400, "Bad Request",
                  "websocket: unsupported version: 13 not found in 'Sec-Websocket-Version' header");
  }
  const std::string* origin = request.header("Origin");
  if (!allowed(origin != nullptr ? *origin : std::string())) {
    return refuse(403, "Forbidden", "websocket: request origin not allowed by origin check");
  }
  const std::string* key = request.header("Sec-Websocket-Key");
  if (key == nullptr || !ws::isValidClientKey(*key)) {
    return refuse(400, "Bad Request",
                  "websocket: not a websocket handshake: 'Sec-WebSocket-Key' header must be Base64 "
                  "encoded value of 16-byte in length");
  }
  std::string reply =
      "HTTP/1.1 101 Switching Protocols\r\n"
      "Upgrade: websocket\r\n"
      "Connection: Upgrade\r\n"
      "Sec-WebSocket-Accept: ";
  reply += ws::websocketAccept(*key);
  reply += "\r\n\r\n";
  return HandshakeDecision{true, std::move(reply), {}};
}

std::string upgradeFailedLog(const std::string& reason) { return "WebSocket upgrade failed: " + reason; }
