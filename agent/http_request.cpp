#include "http_request.hpp"

#include <cstdint>
#include <optional>

#include "text.hpp"

namespace http {
namespace {

bool isTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!isTokenChar(c)) return false;
  }
  return true;
}

bool isControlByte(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte < 0x20 || byte == 0x7f;
}

bool isValidFieldValue(std::string_view value) {
  for (char c : value) {
    if (isControlByte(c) && c != '\t') return false;
  }
  return true;
}

// A Host value is a host name, an IP literal or a registered name with an
// optional port; anything else in it is a sign of a confused or hostile client.
bool isValidHost(std::string_view host) {
  for (char c : host) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) continue;
    switch (c) {
      case '!': case '$': case '%': case '&': case '\'': case '(': case ')': case '*':
      case '+': case ',': case '-': case '.': case ':': case ';': case '=': case '[':
      case ']': case '_': case '~': case '@':
        continue;
      default:
        return false;
    }
  }
  return true;
}

std::string_view trimSpaceAndTab(std::string_view s) {
  const size_t first = s.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  const size_t last = s.find_last_not_of(" \t");
  return s.substr(first, last - first + 1);
}

// Calls visit for each element of a comma-separated list, trimmed. Stops
// early and returns false when visit does.
template <class Visit>
bool forEachListElement(std::string_view list, Visit visit) {
  for (;;) {
    const size_t comma = list.find(',');
    if (!visit(trimSpaceAndTab(list.substr(0, comma)))) return false;
    if (comma == std::string_view::npos) return true;
    list.remove_prefix(comma + 1);
  }
}

struct Line {
  std::string_view text;  // without its line ending
  size_t next;            // where the following line starts
};

// The line starting at from, ended by LF or CRLF; nothing when its end has
// not arrived yet.
std::optional<Line> lineAt(std::string_view buffer, size_t from) {
  const size_t lf = buffer.find('\n', from);
  if (lf == std::string_view::npos) return std::nullopt;
  std::string_view text = buffer.substr(from, lf - from);
  if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
  return Line{text, lf + 1};
}

bool parseRequestLine(std::string_view line, HttpRequest& request) {
  const size_t methodEnd = line.find(' ');
  if (methodEnd == std::string_view::npos) return false;
  const std::string_view method = line.substr(0, methodEnd);
  const std::string_view rest = line.substr(methodEnd + 1);
  const size_t targetEnd = rest.find(' ');
  if (targetEnd == std::string_view::npos) return false;
  const std::string_view target = rest.substr(0, targetEnd);
  const std::string_view version = rest.substr(targetEnd + 1);

  if (!isToken(method) || target.empty()) return false;
  for (char c : target) {
    if (isControlByte(c) || c == ' ') return false;
  }
  if (version == "HTTP/1.1") {
    request.versionMinor = 1;
  } else if (version == "HTTP/1.0") {
    request.versionMinor = 0;
  } else {
    return false;
  }
  request.method = method;
  request.target = target;
  return true;
}

bool parseHeaderLine(std::string_view line, HttpRequest& request) {
  // A line starting with whitespace would continue the previous one (obsolete
  // folding); that form has been used to smuggle headers past proxies.
  if (line.front() == ' ' || line.front() == '\t') return false;
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view name = line.substr(0, colon);
  const std::string_view value = trimSpaceAndTab(line.substr(colon + 1));
  if (!isToken(name) || !isValidFieldValue(value)) return false;
  request.headers.emplace_back(name, value);
  return true;
}

bool parseDecimal(std::string_view digits, size_t& value) {
  if (digits.empty()) return false;
  size_t result = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    const auto digit = static_cast<size_t>(c - '0');
    if (result > (SIZE_MAX - digit) / 10) return false;
    result = result * 10 + digit;
  }
  value = result;
  return true;
}

// Content-Length may be repeated, or be a list, only when every element
// names the same length; anything else leaves the body's end ambiguous.
bool readContentLength(HttpRequest& request) {
  std::optional<size_t> length;
  for (std::string_view value : request.values("Content-Length")) {
    const bool consistent = forEachListElement(value, [&](std::string_view element) {
      size_t parsed = 0;
      if (!parseDecimal(element, parsed)) return false;
      if (length && *length != parsed) return false;
      length = parsed;
      return true;
    });
    if (!consistent) return false;
  }
  request.contentLength = length.value_or(0);
  return true;
}

bool hasValidHost(const HttpRequest& request) {
  const std::vector<std::string_view> hosts = request.values("Host");
  if (hosts.size() > 1) return false;
  if (hosts.empty()) return request.versionMinor == 0;
  return isValidHost(hosts.front());
}

HeadParse withStatus(HeadStatus status) {
  HeadParse parse;
  parse.status = status;
  return parse;
}

// The end of the head is not there yet: either it may still come, or it
// could only come past the limit.
HeadParse notComplete(std::string_view buffer) {
  return withStatus(buffer.size() >= kMaxHeadBytes ? HeadStatus::TooLarge
                                                  : HeadStatus::Incomplete);
}

}  // namespace

const std::string* HttpRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (text::equalsIgnoringAsciiCase(key, name)) return &value;
  }
  return nullptr;
}

std::vector<std::string_view> HttpRequest::values(std::string_view name) const {
  std::vector<std::string_view> found;
  for (const auto& [key, value] : headers) {
    if (text::equalsIgnoringAsciiCase(key, name)) found.emplace_back(value);
  }
  return found;
}

HeadParse parseRequestHead(std::string_view buffer) {
  // Only the first kMaxHeadBytes bytes can hold a head we accept.
  const std::string_view window = buffer.substr(0, kMaxHeadBytes);
  HeadParse parse;

  // Empty lines before the request line are tolerated: some clients send a
  // stray CRLF after the body of a previous request.
  size_t pos = 0;
  std::optional<Line> line = lineAt(window, pos);
  while (line && line->text.empty()) {
    pos = line->next;
    line = lineAt(window, pos);
  }
  if (!line) return notComplete(buffer);
  if (!parseRequestLine(line->text, parse.request)) return withStatus(HeadStatus::Malformed);
  pos = line->next;

  for (;;) {
    line = lineAt(window, pos);
    if (!line) return notComplete(buffer);
    pos = line->next;
    if (line->text.empty()) break;
    if (!parseHeaderLine(line->text, parse.request)) return withStatus(HeadStatus::Malformed);
  }

  if (!hasValidHost(parse.request) || !readContentLength(parse.request)) {
    return withStatus(HeadStatus::Malformed);
  }
  parse.request.hasTransferEncoding = parse.request.header("Transfer-Encoding") != nullptr;
  parse.status = HeadStatus::Complete;
  parse.headSize = pos;
  return parse;
}

bool headerHasToken(const HttpRequest& request, std::string_view name, std::string_view token) {
  for (std::string_view value : request.values(name)) {
    const bool absent = forEachListElement(
        value, [&](std::string_view element) { return !text::equalsIgnoringAsciiCase(element, token); });
    if (!absent) return true;
  }
  return false;
}

bool requestWantsClose(const HttpRequest& request) {
  if (headerHasToken(request, "Connection", "close")) return true;
  return request.versionMinor == 0 && !headerHasToken(request, "Connection", "keep-alive");
}

}  // namespace http
