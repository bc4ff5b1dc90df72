#pragma once
// Parsing of an HTTP/1.x request head (request line and header fields) from
// the bytes received so far, and the check of its target: serve it, redirect
// it to its clean path, or refuse it. Socket-free: the server feeds it its
// buffer.
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace http {

struct HttpRequest {
  std::string method;
  std::string target;                                        // as sent, not decoded
  int versionMinor = 1;                                      // HTTP/1.0 or HTTP/1.1
  std::vector<std::pair<std::string, std::string>> headers;  // in order, values trimmed
  size_t contentLength = 0;                                  // from Content-Length; 0 when there is none
  bool hasTransferEncoding = false;                          // a Transfer-Encoding header is present

  // The first value of the named header (names compare ASCII-case-insensitively),
  // or nullptr when there is none.
  const std::string* header(std::string_view name) const;
  // Every value of the named header, in order.
  std::vector<std::string_view> values(std::string_view name) const;
};

enum class HeadStatus {
  Incomplete,  // no blank line yet: read more
  Complete,    // headSize and request are set
  Malformed,   // answer 400 and close
  TooLarge,    // no end of head within kMaxHeadBytes: answer 431 and close
};

struct HeadParse {
  HeadStatus status = HeadStatus::Incomplete;
  size_t headSize = 0;  // Complete: bytes of the head including its blank line
  HttpRequest request;  // Complete: the parsed head
};

// The largest head accepted, blank line included.
inline constexpr size_t kMaxHeadBytes = 1024 * 1024 + 4096;

// Reads a request head as its bytes arrive, keeping its place between
// calls: parse() is given the whole buffer each time (what came before, with
// what has just arrived appended) and looks only at bytes it has not seen,
// so a head costs time in proportion to its length however it is cut up.
// Bytes after the head (a body, or a pipelined request) are left alone;
// headSize says where they begin.
//
// A head is malformed as soon as a byte arrives that no valid head could
// hold at that place (the first byte of a TLS hello, a control byte in a
// header value), without waiting for the end of its line or of the head.
// It is too large when kMaxHeadBytes have come without its end: the last
// byte the limit allows can only be the line feed that ends it.
// Once parse() has returned anything but Incomplete, the parser is done:
// the next head needs a new one.
class HeadParser {
 public:
  HeadParse parse(std::string_view buffer);

  // Bytes looked at over all calls so far, counted as they are looked at.
  size_t stepsTaken() const { return steps_; }

 private:
  enum class State {
    LeadingLine,  // at the start of a line before the request line
    LeadingCr,    // a carriage return at the start of such a line
    Method,
    TargetStart,
    Target,
    Version,
    RequestLineCr,  // a carriage return after the version
    FieldStart,     // at the start of a header line, or of the blank line
    FieldName,
    FieldValue,
    FieldValueCr,  // a carriage return in a header line
    BlankLineCr,   // a carriage return at the start of a header line
  };
  // Takes the byte at pos_; Incomplete while the head goes on.
  HeadStatus step(std::string_view buffer);
  HeadStatus finish();

  State state_ = State::LeadingLine;
  size_t pos_ = 0;  // bytes of the buffer looked at
  size_t steps_ = 0;
  size_t partStart_ = 0;  // where the method, target, version or header line began
  size_t valueStart_ = 0;
  size_t valueEnd_ = 0;
  HttpRequest request_;
};

// Parses the head at the start of buffer, all at once.
HeadParse parseRequestHead(std::string_view buffer);

// Whether any value of the named header, read as a comma-separated list,
// holds token (ASCII-case-insensitively).
bool headerHasToken(const HttpRequest& request, std::string_view name, std::string_view token);

// Whether the connection ends after this request: HTTP/1.0 without
// "Connection: keep-alive", or "Connection: close".
bool requestWantsClose(const HttpRequest& request);

// What the HTTP layer does with a request target before any handler sees it:
// serve it, redirect it to its clean path, or refuse it.
struct TargetCheck {
  enum Kind {
    Ok,         // hand the request on
    Redirect,   // answer 307 with location
    Malformed,  // answer 400
  };
  Kind kind = Ok;
  std::string location;  // Redirect: the clean path, escaped, then "?" and the raw query if any
};

// Accepts the origin form ("/path?query"), the absolute form
// ("http://host:port/path?query", http or https), "*" for OPTIONS, and any
// target for CONNECT. A path whose decoded form is not clean (doubled
// slashes, "." or ".." segments, no leading slash) is redirected to its
// cleaned form.
TargetCheck checkRequestTarget(std::string_view method, std::string_view target);

}  // namespace http
