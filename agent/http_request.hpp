#pragma once
// Parsing of an HTTP/1.x request head (request line and header fields) from
// the bytes received so far. Socket-free: the server feeds it its buffer.
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace http {

struct HttpRequest {
  std::string method;
  std::string target;     // as sent, not decoded
  int versionMinor = 1;   // HTTP/1.0 or HTTP/1.1
  std::vector<std::pair<std::string, std::string>> headers;  // in order, values trimmed
  size_t contentLength = 0;          // from Content-Length; 0 when there is none
  bool hasTransferEncoding = false;  // a Transfer-Encoding header is present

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

// Parses the head at the start of buffer. Bytes after the head (a body, or
// a pipelined request) are left alone; headSize says where they begin.
// A malformed line is reported as soon as it is complete, before the end of
// the head has arrived.
HeadParse parseRequestHead(std::string_view buffer);

// Whether any value of the named header, read as a comma-separated list,
// holds token (ASCII-case-insensitively).
bool headerHasToken(const HttpRequest& request, std::string_view name, std::string_view token);

// Whether the connection ends after this request: HTTP/1.0 without
// "Connection: keep-alive", or "Connection: close".
bool requestWantsClose(const HttpRequest& request);

}  // namespace http
