/*
 * Runs http::checkRequestTarget over a table of methods and raw request targets. A target is
 * either fine as it stands, answered with a redirect to its cleaned form, or malformed, and both
 * the kind and the location of the result are compared.
 */
#include "request_target.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using Kind = http::TargetCheck::Kind;

struct TargetCase {
  const char* method;
  std::string target;
  Kind kind;
  const char* location;
};

TEST(RequestTarget, CleansPathsAndKeepsQueries) {
  // A redirect keeps a trailing slash, so /a/b/../ becomes /a/, but drops a question mark with
  // nothing behind it. Escapes are checked in the path alone: %zz is malformed there and passes
  // through unchanged in a query. A decoded question mark has to be written as %3F again, or the
  // rest of the path would turn into a query. CONNECT targets are accepted without cleaning, even
  // /a/../b.
  const TargetCase cases[] = {
      // Already clean.
      {"GET", "/", Kind::Ok, ""},
      {"GET", "/a/", Kind::Ok, ""},
      {"GET", "/a/b?x=1&y=/../", Kind::Ok, ""},
      {"GET", "/a%20b/c%2Ed", Kind::Ok, ""},  // decoded, it is clean
      {"GET", "/a..b/.c/", Kind::Ok, ""},
      // Segments to clean.
      {"GET", "/a/../b", Kind::Redirect, "/b"},
      {"GET", "//x", Kind::Redirect, "/x"},
      {"GET", "/a//b//", Kind::Redirect, "/a/b/"},
      {"GET", "/a/./b/?q=1", Kind::Redirect, "/a/b/?q=1"},
      {"GET", "/a/.", Kind::Redirect, "/a"},
      {"GET", "/a/..", Kind::Redirect, "/"},
      {"GET", "/a/b/../", Kind::Redirect, "/a/"},
      {"GET", "/./", Kind::Redirect, "/"},
      {"GET", "/..", Kind::Redirect, "/"},
      {"GET", "/../../x/", Kind::Redirect, "/x/"},
      {"GET", "/a/../b?", Kind::Redirect, "/b"},
      {"GET", "/a/../b?x=%zz&y=/./", Kind::Redirect, "/b?x=%zz&y=/./"},
      // Escapes are decoded before cleaning and written again after it.
      {"GET", "/%2e%2e/x", Kind::Redirect, "/x"},
      {"GET", "/x/..%2F..%2fy", Kind::Redirect, "/y"},
      {"GET", "/a/../b%20c%3Fd%25", Kind::Redirect, "/b%20c%3Fd%25"},
      {"GET", "/a/../\xc3\xbc#", Kind::Redirect, "/%C3%BC%23"},
      {"GET", "//a!$&'()*+,;=:@-._~b", Kind::Redirect, "/a!$&'()*+,;=:@-._~b"},
      // Absolute form: only its path and query count.
      {"GET", "http://localhost:9400", Kind::Redirect, "/"},
      {"GET", "http://localhost:9400?q", Kind::Redirect, "/?q"},
      {"GET", "HTTPS://localhost/a/../b?q=1", Kind::Redirect, "/b?q=1"},
      {"GET", "http://localhost:9400/a", Kind::Ok, ""},
      // Forms that are not paths.
      {"OPTIONS", "*", Kind::Ok, ""},
      {"GET", "*", Kind::Malformed, ""},
      {"CONNECT", "localhost:9400", Kind::Ok, ""},
      {"CONNECT", "/a/../b", Kind::Ok, ""},
      {"GET", "a/b", Kind::Malformed, ""},
      {"GET", "ftp://host/x", Kind::Malformed, ""},
      {"GET", "http:/x", Kind::Malformed, ""},
      // Broken escapes.
      {"GET", "/%zz", Kind::Malformed, ""},
      {"GET", "/a%4", Kind::Malformed, ""},
      {"GET", "/a%", Kind::Malformed, ""},
      {"GET", "http://h/%g0", Kind::Malformed, ""},
  };
  for (const TargetCase& c : cases) {
    const http::TargetCheck check = http::checkRequestTarget(c.method, c.target);
    EXPECT_EQ(check.kind, c.kind) << c.method << " " << c.target;
    // Compared for every row, so a target that is fine or malformed must leave the location empty.
    EXPECT_EQ(check.location, c.location) << c.method << " " << c.target;
  }
}

}  // namespace
