#include "handshake.hpp"

#include <array>
#include <cstddef>

namespace {

// The playground's own origins: the local development front end and the
// deployed site.
constexpr std::array<std::string_view, 3> kAllowedOrigins = {
    "http://localhost:3000",
    "http://localhost:3001",
    "https://playground.paro-lang.dev",
};

// Preview deployments are named "<prefix><anything><suffix>". The suffix must
// be a domain that the playground's own deployment controls: on a shared
// hosting platform's domain, any stranger's deployment named with the prefix
// would pass this check and could run programs on the user's machine.
constexpr std::string_view kPreviewOriginPrefix = "https://paro-playground-";
constexpr std::string_view kPreviewDomainSuffix = ".preview.paro-lang.dev";

}  // namespace

bool allowed(std::string_view origin) {
  for (std::string_view known : kAllowedOrigins) {
    if (origin == known) return true;
  }
  return origin.size() >= kPreviewOriginPrefix.size() + kPreviewDomainSuffix.size() &&
         origin.starts_with(kPreviewOriginPrefix) && origin.ends_with(kPreviewDomainSuffix);
}

namespace ws {
namespace {

constexpr std::string_view kBase64Alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Appended to the client's key before hashing, so that only a server that
// understands WebSocket can produce the accept value.
constexpr std::string_view kAcceptGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

uint32_t rotateLeft(uint32_t value, unsigned bits) { return (value << bits) | (value >> (32U - bits)); }

void sha1Block(std::array<uint32_t, 5>& state, const uint8_t* block) {
  std::array<uint32_t, 80> w{};
  for (size_t i = 0; i < 16; ++i) {
    w[i] = (uint32_t{block[4 * i]} << 24) | (uint32_t{block[4 * i + 1]} << 16) |
           (uint32_t{block[4 * i + 2]} << 8) | uint32_t{block[4 * i + 3]};
  }
  for (size_t i = 16; i < 80; ++i) w[i] = rotateLeft(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);

  uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
  for (size_t i = 0; i < 80; ++i) {
    uint32_t f = 0;
    uint32_t k = 0;
    if (i < 20) {
      f = (b & c) | (~b & d);
      k = 0x5A827999;
    } else if (i < 40) {
      f = b ^ c ^ d;
      k = 0x6ED9EBA1;
    } else if (i < 60) {
      f = (b & c) | (b & d) | (c & d);
      k = 0x8F1BBCDC;
    } else {
      f = b ^ c ^ d;
      k = 0xCA62C1D6;
    }
    const uint32_t temp = rotateLeft(a, 5) + f + e + k + w[i];
    e = d;
    d = c;
    c = rotateLeft(b, 30);
    b = a;
    a = temp;
  }
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
  state[4] += e;
}

bool isBase64Char(char c) { return kBase64Alphabet.find(c) != std::string_view::npos; }

}  // namespace

std::array<uint8_t, 20> sha1(std::string_view data) {
  std::array<uint32_t, 5> state = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};

  // The message, a 0x80 byte, zeros, and the bit length in the last 8 bytes
  // of the final 64-byte block.
  std::string padded(data);
  const uint64_t bitLength = uint64_t{data.size()} * 8;
  padded.push_back(static_cast<char>(0x80));
  while (padded.size() % 64 != 56) padded.push_back('\0');
  for (int shift = 56; shift >= 0; shift -= 8) {
    padded.push_back(static_cast<char>((bitLength >> shift) & 0xFF));
  }

  for (size_t offset = 0; offset < padded.size(); offset += 64) {
    sha1Block(state, reinterpret_cast<const uint8_t*>(padded.data() + offset));
  }

  std::array<uint8_t, 20> digest{};
  for (size_t i = 0; i < 20; ++i) {
    digest[i] = static_cast<uint8_t>(state[i / 4] >> (24 - 8 * (i % 4)));
  }
  return digest;
}

std::string base64Encode(std::string_view data) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  for (size_t i = 0; i < data.size(); i += 3) {
    const size_t count = data.size() - i < 3 ? data.size() - i : 3;
    uint32_t group = 0;
    for (size_t j = 0; j < 3; ++j) {
      const uint32_t byte = j < count ? static_cast<uint8_t>(data[i + j]) : 0U;
      group = (group << 8) | byte;
    }
    for (size_t j = 0; j < 4; ++j) {
      out.push_back(j <= count ? kBase64Alphabet[(group >> (18 - 6 * j)) & 0x3F] : '=');
    }
  }
  return out;
}

// Sixteen bytes encode as 22 characters and "==". Bits left over in the last
// character are not checked, as common decoders ignore them too.
bool isValidClientKey(std::string_view key) {
  if (key.size() != 24 || key.substr(22) != "==") return false;
  for (char c : key.substr(0, 22)) {
    if (!isBase64Char(c)) return false;
  }
  return true;
}

std::string websocketAccept(std::string_view clientKey) {
  std::string input(clientKey);
  input.append(kAcceptGuid);
  const std::array<uint8_t, 20> digest = sha1(input);
  return base64Encode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

}  // namespace ws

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
