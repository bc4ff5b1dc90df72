#include "http_request.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "text.hpp"

namespace http {
namespace {

// Character classes as 256-entry tables, one lookup per byte, as the JSON
// scanner keeps its own (protocol.cpp).
using ByteSet = std::array<bool, 256>;

constexpr ByteSet byteSet(std::string_view members) {
  ByteSet set{};
  for (char c = 'a'; c <= 'z'; ++c) set[static_cast<unsigned char>(c)] = true;
  for (char c = 'A'; c <= 'Z'; ++c) set[static_cast<unsigned char>(c)] = true;
  for (char c = '0'; c <= '9'; ++c) set[static_cast<unsigned char>(c)] = true;
  for (char c : members) set[static_cast<unsigned char>(c)] = true;
  return set;
}

// The characters of a header name or method: letters, digits and these.
constexpr ByteSet kTokenChars = byteSet("!#$%&'*+-.^_`|~");

// A Host value is a host name, an IP literal or a registered name with an
// optional port; anything else in it is a sign of a confused or hostile client.
constexpr ByteSet kHostChars = byteSet("!$%&'()*+,-.:;=[]_~@");

constexpr ByteSet kControlBytes = [] {
  ByteSet set{};
  for (size_t b = 0; b < 0x20; ++b) set[b] = true;
  set[0x7f] = true;
  return set;
}();

bool isIn(const ByteSet& set, char c) { return set[static_cast<unsigned char>(c)]; }

bool isTokenChar(char c) { return isIn(kTokenChars, c); }

bool isControlByte(char c) { return isIn(kControlBytes, c); }

bool isValidHost(std::string_view host) {
  for (char c : host) {
    if (!isIn(kHostChars, c)) return false;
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

constexpr std::string_view kVersionPrefix = "HTTP/1.";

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

HeadParse HeadParser::parse(std::string_view buffer) {
  // Only the first kMaxHeadBytes bytes can hold a head we accept.
  const size_t end = buffer.size() < kMaxHeadBytes ? buffer.size() : kMaxHeadBytes;
  HeadParse parse;
  while (pos_ < end) {
    // The last byte the limit allows can only be the line feed that ends
    // the head: anything else there leaves no room for the end.
    const bool last = pos_ == kMaxHeadBytes - 1;
    parse.status = step(buffer);
    if (last && parse.status != HeadStatus::Complete) parse.status = HeadStatus::TooLarge;
    if (parse.status == HeadStatus::Complete) {
      parse.headSize = pos_;
      parse.request = std::move(request_);
    }
    if (parse.status != HeadStatus::Incomplete) return parse;
  }
  return parse;
}

HeadStatus HeadParser::step(std::string_view buffer) {
  const size_t at = pos_++;
  ++steps_;
  const char c = buffer[at];
  switch (state_) {
    // Empty lines before the request line are tolerated: some clients send
    // a stray CRLF after the body of a previous request.
    case State::LeadingLine:
      if (c == '\n') return HeadStatus::Incomplete;
      if (c == '\r') {
        state_ = State::LeadingCr;
        return HeadStatus::Incomplete;
      }
      if (!isTokenChar(c)) return HeadStatus::Malformed;
      partStart_ = at;
      state_ = State::Method;
      return HeadStatus::Incomplete;
    case State::LeadingCr:
      if (c != '\n') return HeadStatus::Malformed;
      state_ = State::LeadingLine;
      return HeadStatus::Incomplete;

    // The request line: method SP target SP version, exactly one space each.
    case State::Method:
      if (c == ' ') {
        request_.method = buffer.substr(partStart_, at - partStart_);
        state_ = State::TargetStart;
        return HeadStatus::Incomplete;
      }
      return isTokenChar(c) ? HeadStatus::Incomplete : HeadStatus::Malformed;
    case State::TargetStart:
      if (c == ' ' || isControlByte(c)) return HeadStatus::Malformed;
      partStart_ = at;
      state_ = State::Target;
      return HeadStatus::Incomplete;
    case State::Target:
      if (c == ' ') {
        request_.target = buffer.substr(partStart_, at - partStart_);
        partStart_ = at + 1;
        state_ = State::Version;
        return HeadStatus::Incomplete;
      }
      return isControlByte(c) ? HeadStatus::Malformed : HeadStatus::Incomplete;
    case State::Version: {
      const size_t index = at - partStart_;
      if (index < kVersionPrefix.size()) {
        return c == kVersionPrefix[index] ? HeadStatus::Incomplete : HeadStatus::Malformed;
      }
      if (index == kVersionPrefix.size()) {
        if (c != '0' && c != '1') return HeadStatus::Malformed;
        request_.versionMinor = c - '0';
        return HeadStatus::Incomplete;
      }
      if (c == '\r') {
        state_ = State::RequestLineCr;
        return HeadStatus::Incomplete;
      }
      if (c != '\n') return HeadStatus::Malformed;
      state_ = State::FieldStart;
      return HeadStatus::Incomplete;
    }
    case State::RequestLineCr:
      if (c != '\n') return HeadStatus::Malformed;
      state_ = State::FieldStart;
      return HeadStatus::Incomplete;

    // Header lines, up to the blank line.
    case State::FieldStart:
      if (c == '\n') return finish();
      if (c == '\r') {
        state_ = State::BlankLineCr;
        return HeadStatus::Incomplete;
      }
      // A line starting with whitespace would continue the previous one
      // (obsolete folding); that form has been used to smuggle headers
      // past proxies. It fails here as not being a token.
      if (!isTokenChar(c)) return HeadStatus::Malformed;
      partStart_ = at;
      state_ = State::FieldName;
      return HeadStatus::Incomplete;
    case State::BlankLineCr:
      return c == '\n' ? finish() : HeadStatus::Malformed;
    case State::FieldName:
      if (c == ':') {
        valueStart_ = at + 1;
        state_ = State::FieldValue;
        return HeadStatus::Incomplete;
      }
      return isTokenChar(c) ? HeadStatus::Incomplete : HeadStatus::Malformed;
    case State::FieldValue:
      if (c == '\r') {
        valueEnd_ = at;
        state_ = State::FieldValueCr;
        return HeadStatus::Incomplete;
      }
      if (c == '\n') {
        valueEnd_ = at;
        break;
      }
      return isControlByte(c) && c != '\t' ? HeadStatus::Malformed : HeadStatus::Incomplete;
    case State::FieldValueCr:
      if (c != '\n') return HeadStatus::Malformed;
      break;
  }
  // A header line has ended.
  const size_t colon = valueStart_ - 1;
  request_.headers.emplace_back(buffer.substr(partStart_, colon - partStart_),
                                trimSpaceAndTab(buffer.substr(valueStart_, valueEnd_ - valueStart_)));
  state_ = State::FieldStart;
  return HeadStatus::Incomplete;
}

// The blank line has come: what can only be judged from the whole head.
HeadStatus HeadParser::finish() {
  if (!hasValidHost(request_) || !readContentLength(request_)) return HeadStatus::Malformed;
  request_.hasTransferEncoding = request_.header("Transfer-Encoding") != nullptr;
  return HeadStatus::Complete;
}

HeadParse parseRequestHead(std::string_view buffer) { return HeadParser().parse(buffer); }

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

namespace {

// Nothing when an escape is not '%' followed by two hex digits.
std::optional<std::string> percentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;
    const int high = text::hexValue(s[i + 1]);
    const int low = text::hexValue(s[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  return out;
}

// Bytes that stand for themselves in a URL path: unreserved characters,
// sub-delimiters, ':', '@' and the separator '/'.
bool isPathChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-':
    case '.':
    case '_':
    case '~':
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
    case ':':
    case '@':
    case '/':
      return true;
    default:
      return false;
  }
}

std::string escapePath(std::string_view path) {
  std::string out;
  for (char c : path) {
    if (isPathChar(c)) {
      out.push_back(c);
      continue;
    }
    const auto byte = static_cast<unsigned char>(c);
    out.push_back('%');
    out.push_back(text::kUpperHexDigits[byte >> 4]);
    out.push_back(text::kUpperHexDigits[byte & 0xF]);
  }
  return out;
}

// The lexically shortest rooted path naming the same place: single slashes,
// no "." segments, ".." resolved and never climbing above the root. A
// trailing slash is kept because it can change what a path means.
std::string cleanPath(std::string_view path) {
  std::vector<std::string_view> segments;
  std::string_view rest = path;
  while (!rest.empty()) {
    const size_t slash = rest.find('/');
    const std::string_view segment = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") {
      if (!segments.empty()) segments.pop_back();
      continue;
    }
    segments.push_back(segment);
  }

  std::string clean;
  for (std::string_view segment : segments) clean.append("/").append(segment);
  if (clean.empty()) return "/";
  if (path.back() == '/') clean.push_back('/');
  return clean;
}

struct PathAndQuery {
  std::string_view path;
  std::string_view query;  // without its '?'
};

PathAndQuery splitQuery(std::string_view pathAndQuery) {
  const size_t mark = pathAndQuery.find('?');
  if (mark == std::string_view::npos) return {pathAndQuery, {}};
  return {pathAndQuery.substr(0, mark), pathAndQuery.substr(mark + 1)};
}

// The path and query of an origin-form or absolute-form target; nothing for
// any other form.
std::optional<PathAndQuery> locate(std::string_view target) {
  if (!target.empty() && target.front() == '/') return splitQuery(target);

  const size_t schemeEnd = target.find("://");
  if (schemeEnd == std::string_view::npos) return std::nullopt;
  const std::string_view scheme = target.substr(0, schemeEnd);
  if (!text::equalsIgnoringAsciiCase(scheme, "http") && !text::equalsIgnoringAsciiCase(scheme, "https")) {
    return std::nullopt;
  }
  const std::string_view afterScheme = target.substr(schemeEnd + 3);
  const size_t authorityEnd = afterScheme.find_first_of("/?");
  // No path at all ("http://host"): an empty path, whose clean form "/"
  // the caller redirects to.
  if (authorityEnd == std::string_view::npos) return PathAndQuery{};
  return splitQuery(afterScheme.substr(authorityEnd));
}

TargetCheck withKind(TargetCheck::Kind kind) {
  TargetCheck check;
  check.kind = kind;
  return check;
}

}  // namespace

TargetCheck checkRequestTarget(std::string_view method, std::string_view target) {
  // A CONNECT target is an authority, not a path.
  if (method == "CONNECT") return withKind(TargetCheck::Ok);
  if (target == "*") return withKind(method == "OPTIONS" ? TargetCheck::Ok : TargetCheck::Malformed);

  const std::optional<PathAndQuery> located = locate(target);
  if (!located) return withKind(TargetCheck::Malformed);
  const std::optional<std::string> path = percentDecode(located->path);
  if (!path) return withKind(TargetCheck::Malformed);

  const std::string clean = cleanPath(*path);
  if (clean == *path) return withKind(TargetCheck::Ok);

  TargetCheck check = withKind(TargetCheck::Redirect);
  check.location = escapePath(clean);
  if (!located->query.empty()) check.location.append("?").append(located->query);
  return check;
}

}  // namespace http
