#include "request_target.hpp"

#include <optional>
#include <vector>

#include "text.hpp"

namespace http {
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
