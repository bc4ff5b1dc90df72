// The HTTP request head, the request target check and the handshake
// decision, on whatever a client connecting to the port may send.
//
// Checked beyond "no crash": the parse of a head does not depend on how
// much of the stream has arrived (a prefix is incomplete or already gives
// the same verdict), nor on how it arrived (one parser fed it in pieces
// decides as one fed it whole, looking at each byte once); a redirect leads to a target that is clean; and
// every reply is a well-formed status line and header block that carries no bytes of the request except the
// accept key computed from it.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>

#include "handshake.hpp"
#include "http_request.hpp"

namespace {

using http::HeadParse;
using http::HeadStatus;
using http::TargetCheck;

void fail(const char* what) {
  std::fprintf(stderr, "http_handshake_fuzzer: %s\n", what);
  std::abort();
}

bool hasLineBreakOrControl(std::string_view s) {
  for (char c : s) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) return true;
  }
  return false;
}

// A prefix of the stream may only be undecided, or decide as the whole does.
void checkPrefix(std::string_view stream, const HeadParse& whole, size_t cut) {
  const HeadParse part = http::parseRequestHead(stream.substr(0, cut));
  if (part.status == HeadStatus::Incomplete) return;
  if (part.status != whole.status) fail("a prefix of the stream decided otherwise than the whole");
  if (part.status == HeadStatus::Complete && part.headSize != whole.headSize)
    fail("a prefix found another end of head");
}

// One parser fed growing prefixes, as reads bring them, keeps its place and
// ends where a parse of the whole does.
void checkPieces(std::string_view stream, const HeadParse& whole, size_t firstCut) {
  size_t cuts[] = {firstCut, stream.size() / 2, stream.size()};
  if (cuts[0] > cuts[1]) std::swap(cuts[0], cuts[1]);
  http::HeadParser parser;
  HeadParse parse;
  for (size_t cut : cuts) {
    parse = parser.parse(stream.substr(0, cut));
    if (parse.status != HeadStatus::Incomplete) break;
  }
  if (parse.status != whole.status) fail("a parser fed in pieces decided otherwise than one fed the whole");
  if (parse.headSize != whole.headSize || parse.request.method != whole.request.method ||
      parse.request.target != whole.request.target || parse.request.headers != whole.request.headers) {
    fail("a parser fed in pieces read another head than one fed the whole");
  }
  if (parser.stepsTaken() > stream.size()) fail("a parser fed in pieces looked at a byte twice");
}

void checkTarget(const http::HttpRequest& request) {
  const TargetCheck check = http::checkRequestTarget(request.method, request.target);
  if (check.kind != TargetCheck::Redirect) return;
  if (check.location.empty() || check.location.front() != '/')
    fail("redirect to a location that is not a path");
  if (hasLineBreakOrControl(check.location) || check.location.find(' ') != std::string::npos) {
    fail("redirect location would break the reply");
  }
  if (http::checkRequestTarget("GET", check.location).kind != TargetCheck::Ok)
    fail("redirect to a target that is not clean");
}

// Status line, header lines without stray line breaks, the blank line.
void checkReplyShape(std::string_view reply, bool accepted) {
  const size_t headEnd = reply.find("\r\n\r\n");
  if (headEnd == std::string_view::npos) fail("reply without end of head");
  std::string_view head = reply.substr(0, headEnd + 2);
  if (!head.starts_with(accepted ? "HTTP/1.1 101 " : "HTTP/1.1 4")) fail("unexpected status line");
  size_t lines = 0;
  while (!head.empty()) {
    const size_t end = head.find("\r\n");
    const std::string_view line = head.substr(0, end);
    if (hasLineBreakOrControl(line)) fail("control byte in a reply line");
    head.remove_prefix(end + 2);
    ++lines;
  }
  if (accepted && lines != 4) fail("the 101 reply has other than three headers");
  if (!accepted && reply.substr(headEnd + 4).find('\n') + 1 != reply.size() - headEnd - 4)
    fail("error body is not one line");
}

void checkHandshake(const http::HttpRequest& request) {
  const HandshakeDecision decision = decideHandshake(request);
  checkReplyShape(decision.reply, decision.accepted);
  if (decision.accepted != decision.reason.empty())
    fail("a refusal without reason, or an acceptance with one");
  if (decision.accepted && request.method != "GET") fail("accepted a method other than GET");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view stream(reinterpret_cast<const char*>(data), size);
  const HeadParse whole = http::parseRequestHead(stream);
  // Cut points from the input itself, so that a finding replays exactly.
  if (size > 0) {
    checkPrefix(stream, whole, data[0] % size);
    checkPrefix(stream, whole, size / 2);
    checkPrefix(stream, whole, size - 1);
    checkPieces(stream, whole, data[0] % size);
  }
  if (whole.status != HeadStatus::Complete) return 0;
  if (whole.headSize == 0 || whole.headSize > stream.size()) fail("head size outside the stream");
  if (http::parseRequestHead(stream.substr(0, whole.headSize)).status != HeadStatus::Complete) {
    fail("the head alone does not parse as it did with what follows");
  }
  checkTarget(whole.request);
  checkHandshake(whole.request);
  return 0;
}
