#pragma once
// What the HTTP layer does with a request target before any handler sees it:
// serve it, redirect it to its clean path, or refuse it.
#include <string>
#include <string_view>

namespace http {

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
