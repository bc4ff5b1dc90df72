#include "server.hpp"

#include <chrono>
#include <memory>
#include <string_view>
#include <thread>

#include "handshake.hpp"
#include "http_request.hpp"
#include "log.hpp"
#include "log_rate_limit.hpp"
#include "peer_policy.hpp"
#include "platform/peer_owner.hpp"
#include "platform/socket.hpp"
#include "platform/thread.hpp"
#include "session.hpp"

namespace {

using http::HeadParse;
using http::HeadStatus;
using http::HttpRequest;
using http::TargetCheck;

constexpr size_t kReadChunk = 4096;

// The HTTP layer's own reply, after which the connection is closed.
std::string closingReply(const char* status) {
  return std::string("HTTP/1.1 ") + status +
         "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" + status;
}

std::string redirectReply(const std::string& location) {
  return "HTTP/1.1 307 Temporary Redirect\r\nLocation: " + location + "\r\nContent-Length: 0\r\n\r\n";
}

// Reads until buffer holds a complete request head (or one that can never
// be valid, or too much, or the peer has gone). Bytes already in buffer (a
// pipelined request) count; the parser looks at each byte once.
HeadParse readRequestHead(platform::Socket& socket, std::string& buffer) {
  http::HeadParser parser;
  for (;;) {
    HeadParse parse = parser.parse(buffer);
    if (parse.status != HeadStatus::Incomplete) return parse;
    char chunk[kReadChunk];
    size_t n = socket.read(chunk, sizeof chunk);
    if (n == 0) return HeadParse{HeadStatus::Incomplete, 0, {}};
    buffer.append(chunk, n);
  }
}

// Drops a request body we have no use for, so that the next request on the
// connection can be read. False when the connection cannot go on.
bool skipBody(platform::Socket& socket, std::string& buffer, const HttpRequest& request) {
  if (request.hasTransferEncoding) return false;
  size_t remaining = request.contentLength;
  size_t inBuffer = remaining < buffer.size() ? remaining : buffer.size();
  buffer.erase(0, inBuffer);
  remaining -= inBuffer;
  char chunk[kReadChunk];
  while (remaining > 0) {
    size_t n = socket.read(chunk, remaining < sizeof chunk ? remaining : sizeof chunk);
    if (n == 0) return false;
    remaining -= n;
  }
  return true;
}

// Refusals are rate-limited: a flood of connections must not bury the log,
// and the learner must still see why a connection of theirs was refused.
LogRateLimit refusalLimit{10, std::chrono::seconds{1}};
// Connections dropped for want of a thread come in floods too.
LogRateLimit droppedLimit{10, std::chrono::seconds{1}};

// Lets in only processes of our own user, before a byte of their request is
// read; anyone we cannot identify as ours is refused.
bool admitPeer(platform::Socket& socket) {
  std::optional<platform::TcpEndpoints> ends = socket.endpoints();
  platform::PeerOwnerFacts facts;
  if (ends) {
    facts = platform::lookUpPeerOwner(*ends);
  } else {
    // The peer has already reset the connection: nobody to identify.
    facts.lookup = platform::PeerLookup::NoOwner;
  }
  PeerVerdict verdict = peerVerdict(facts);
  if (verdict.decision == PeerDecision::Accept) return true;
  logLimited(refusalLimit, verdict.logText);
  socket.writeAll(closingReply("403 Forbidden"));
  socket.shutdown();
  return false;
}

// Bytes from the client before our 101 went out, whether we have read them
// already or they still wait in the system: we cannot tell its frames from
// a confused HTTP exchange. A peer that has closed has sent all it ever
// will, so its frames are caught here too.
bool clientSentEarly(const platform::Socket& socket, const std::string& buffer) {
  if (!buffer.empty()) return true;
  std::optional<size_t> waiting = socket.unreadBytes();
  return !waiting || *waiting > 0;
}

void upgrade(std::unique_ptr<platform::Socket> socket, const std::string& reply) {
  if (!socket->writeAll(reply)) return;
  auto session = std::make_shared<Session>(std::move(socket));
  runConnectionLoop(session);
}

// Serves the requests of one TCP connection; it ends when the connection
// does or becomes a WebSocket whose loop has ended.
void serveConnection(std::unique_ptr<platform::Socket> socket) {
  if (!admitPeer(*socket)) return;
  std::string buffer;
  for (;;) {
    HeadParse parse = readRequestHead(*socket, buffer);
    switch (parse.status) {
      case HeadStatus::Incomplete:
        return;
      case HeadStatus::Malformed:
        socket->writeAll(closingReply("400 Bad Request"));
        socket->shutdown();
        return;
      case HeadStatus::TooLarge:
        socket->writeAll(closingReply("431 Request Header Fields Too Large"));
        socket->shutdown();
        return;
      case HeadStatus::Complete:
        break;
    }
    const HttpRequest& request = parse.request;
    buffer.erase(0, parse.headSize);

    TargetCheck target = http::checkRequestTarget(request.method, request.target);
    if (target.kind == TargetCheck::Malformed) {
      socket->writeAll(closingReply("400 Bad Request"));
      socket->shutdown();
      return;
    }
    if (target.kind == TargetCheck::Redirect) {
      if (!socket->writeAll(redirectReply(target.location))) return;
    } else {
      HandshakeDecision decision = decideHandshake(request);
      if (decision.accepted) {
        if (clientSentEarly(*socket, buffer)) {
          logLine(upgradeFailedLog(kEarlyDataReason));
          socket->shutdown();
          return;
        }
        upgrade(std::move(socket), decision.reply);
        return;
      }
      logLine(upgradeFailedLog(decision.reason));
      if (!socket->writeAll(decision.reply)) return;
    }
    if (http::requestWantsClose(request) || !skipBody(*socket, buffer, request)) {
      socket->shutdown();
      return;
    }
  }
}

std::string formatDelay(std::chrono::milliseconds delay) {
  if (delay.count() % 1000 == 0) return std::to_string(delay.count() / 1000) + "s";
  return std::to_string(delay.count()) + "ms";
}

}  // namespace

Result<> serve(const std::string& host, uint16_t port) {
  Result<std::unique_ptr<platform::Listener>> listening = platform::listenTcp(host, port);
  if (!listening.ok()) return Result<>::failure(listening);
  platform::Listener& listener = *listening.value;
  std::chrono::milliseconds delay{0};
  for (;;) {
    Result<std::unique_ptr<platform::Socket>> accepted = listener.accept();
    if (!accepted.ok()) {
      if (accepted.kind != ErrorKind::Temporary) return Result<>::failure(accepted);
      // Out of descriptors or memory for a moment: back off and try again.
      delay = delay.count() == 0 ? std::chrono::milliseconds{5} : delay * 2;
      if (delay > std::chrono::seconds{1}) delay = std::chrono::seconds{1};
      logLine("http: Accept error: " + accepted.error + "; retrying in " + formatDelay(delay));
      std::this_thread::sleep_for(delay);
      continue;
    }
    delay = std::chrono::milliseconds{0};
    // Without a thread to be had, the connection is dropped (its socket
    // closed with the body that owns it) and the agent goes on.
    Result<> started = platform::startDetachedThread(
        [socket = std::move(accepted.value)]() mutable { serveConnection(std::move(socket)); });
    if (!started.ok())
      logLimited(droppedLimit, "스레드를 얻지 못해 연결 하나를 끊었습니다: start thread: " + started.error);
  }
}
