/*
 * Pins down how the bytes of an HTTP request become a parsed head, a verdict, or a cleaned target
 * to redirect to. One table of heads is run twice, whole and byte by byte, and both ways must
 * agree. A HeadParser is handed the buffer from its start on every call and remembers how far it
 * got; stepsTaken() lets the tests prove that no byte is paid for twice. The remaining tests ask
 * questions of a finished request: its header tokens, whether the connection closes, and whether
 * its path is clean.
 */
#include "http_request.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using http::HeadStatus;
using http::parseRequestHead;

// Gives failures a readable name instead of a number. Without a default label, compilers can warn
// when a new status is not handled; the "?" is for values outside the enum.
const char* statusName(HeadStatus s) {
  switch (s) {
    case HeadStatus::Incomplete:
      return "Incomplete";
    case HeadStatus::Complete:
      return "Complete";
    case HeadStatus::Malformed:
      return "Malformed";
    case HeadStatus::TooLarge:
      return "TooLarge";
  }
  return "?";
}

TEST(RequestHead, ParsesRequestLineAndHeaders) {
  const std::string head =
      "GET /chat?x=1 HTTP/1.1\r\n"
      "Host: 127.0.0.1:9400\r\n"
      "upgrade: \t websocket \t\r\n"
      "Connection: keep-alive\r\n"
      "Connection: Upgrade\r\n"
      "X-Empty:\r\n"
      "\r\n";
  // The extra bytes stand for a body. headSize must stop right after the blank line, since that is
  // where the caller finds the body.
  const auto parse = parseRequestHead(head + "body bytes");
  ASSERT_EQ(parse.status, HeadStatus::Complete);
  EXPECT_EQ(parse.headSize, head.size());
  const http::HttpRequest& r = parse.request;
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.target, "/chat?x=1");
  EXPECT_EQ(r.versionMinor, 1);
  // Must stop the test if the header is missing, because the next line dereferences the pointer.
  // Names match in any case, and spaces and tabs around a value are trimmed.
  ASSERT_NE(r.header("UPGRADE"), nullptr);
  EXPECT_EQ(*r.header("UPGRADE"), "websocket");
  // For a repeated header, header() gives the first value and values() gives them all in the order
  // they came.
  EXPECT_EQ(*r.header("connection"), "keep-alive");
  EXPECT_EQ(r.values("Connection"), (std::vector<std::string_view>{"keep-alive", "Upgrade"}));
  // A header that is present but empty gives a pointer to an empty value; only an absent one gives
  // nullptr.
  EXPECT_EQ(*r.header("X-Empty"), "");
  EXPECT_EQ(r.header("Origin"), nullptr);
  EXPECT_EQ(r.contentLength, 0u);
  EXPECT_FALSE(r.hasTransferEncoding);
}

TEST(RequestHead, AcceptsBareLineFeedsAndLeadingEmptyLines) {
  // Line ends may be mixed within one head, and empty lines before the request line are skipped.
  // They still count towards headSize, or the body would be looked for three bytes too early.
  const std::string head = "\r\n\nPOST /x HTTP/1.0\nContent-Length: 5\r\nTransfer-Encoding: chunked\n\n";
  const auto parse = parseRequestHead(head + "hello");
  ASSERT_EQ(parse.status, HeadStatus::Complete);
  EXPECT_EQ(parse.headSize, head.size());
  EXPECT_EQ(parse.request.method, "POST");
  EXPECT_EQ(parse.request.versionMinor, 0);
  EXPECT_EQ(parse.request.contentLength, 5u);
  // The parse completes with both headers present and reports each, so it is the caller who
  // decides what to do with the pair.
  EXPECT_TRUE(parse.request.hasTransferEncoding);
}

struct HeadCase {
  // A std::string rather than a C string, since some heads contain NUL bytes.
  std::string bytes;
  HeadStatus status;
};

// Shared by the whole-buffer test and the byte-by-byte one, which adds cases to its own copy.
// HTTP/1.1 needs exactly one Host, though it may be empty; HTTP/1.0 may leave it out but not
// repeat it. Repeated Content-Length values pass only if they are equal: "5, 5" and another "5"
// count as 5, while 5 and 6 are malformed.
std::vector<HeadCase> statusCases() {
  // A valid start without the blank line that ends a head, so it is Incomplete by itself and each
  // case appends what it wants to test. Strings with a NUL need their length spelled out, and the
  // literal split after \x01 keeps the "b" from being read as part of the hex escape.
  const std::string ok = "GET / HTTP/1.1\r\nHost: a\r\n";
  return {
      // Not there yet.
      {"", HeadStatus::Incomplete},
      {"\r\n", HeadStatus::Incomplete},
      {"GET / HTTP/1.1", HeadStatus::Incomplete},
      {ok, HeadStatus::Incomplete},
      {ok + "\r", HeadStatus::Incomplete},
      // Request line.
      {"G(T / HTTP/1.1\r\nHost: a\r\n\r\n", HeadStatus::Malformed},
      {" GET / HTTP/1.1\r\nHost: a\r\n\r\n", HeadStatus::Malformed},
      {"GET  / HTTP/1.1\r\nHost: a\r\n\r\n", HeadStatus::Malformed},
      {"GET / HTTP/1.1 \r\nHost: a\r\n\r\n", HeadStatus::Malformed},
      {"GET /\x01 HTTP/1.1\r\nHost: a\r\n\r\n", HeadStatus::Malformed},
      {"GET /\rx HTTP/1.1\r\nHost: a\r\n\r\n", HeadStatus::Malformed},
      {"GET HTTP/1.1\r\nHost: a\r\n\r\n", HeadStatus::Malformed},
      {"GET / HTTP/2.0\r\nHost: a\r\n\r\n", HeadStatus::Malformed},
      {"GET / HTTP/1.2\r\nHost: a\r\n\r\n", HeadStatus::Malformed},
      {"GET / http/1.1\r\nHost: a\r\n\r\n", HeadStatus::Malformed},
      {"GET / HTTP/1.1\r\n", HeadStatus::Incomplete},
      // A bad request line is reported before the head has ended.
      {"\x16\x03\x01 hello\n", HeadStatus::Malformed},
      // Header lines.
      {ok + "NoColon\r\n\r\n", HeadStatus::Malformed},
      {ok + "Name : v\r\n\r\n", HeadStatus::Malformed},
      {ok + ": v\r\n\r\n", HeadStatus::Malformed},
      {ok + "Na me: v\r\n\r\n", HeadStatus::Malformed},
      {ok + "X: a\r\n folded\r\n\r\n", HeadStatus::Malformed},
      {ok + "X: a\r\n\tfolded\r\n\r\n", HeadStatus::Malformed},
      {ok + "X: a\x01"
            "b\r\n\r\n",
       HeadStatus::Malformed},
      {ok + "X: a\x7f\r\n\r\n", HeadStatus::Malformed},
      {ok + "X: a\rb\r\n\r\n", HeadStatus::Malformed},
      {ok + "X: a\r\r\n\r\n", HeadStatus::Malformed},
      {ok + std::string("X: a\0b\r\n\r\n", 10), HeadStatus::Malformed},
      {ok + "X: a\tb \xc3\xa9\xff\r\n\r\n", HeadStatus::Complete},
      {ok + "X!#$%&'*+-.^_`|~: v\r\n\r\n", HeadStatus::Complete},
      // Host.
      {"GET / HTTP/1.1\r\n\r\n", HeadStatus::Malformed},
      {"GET / HTTP/1.0\r\n\r\n", HeadStatus::Complete},
      {ok + "Host: a\r\n\r\n", HeadStatus::Malformed},
      {"GET / HTTP/1.0\r\nHost: a\r\nhost: b\r\n\r\n", HeadStatus::Malformed},
      {"GET / HTTP/1.1\r\nHost: a b\r\n\r\n", HeadStatus::Malformed},
      {"GET / HTTP/1.1\r\nHost: a/b\r\n\r\n", HeadStatus::Malformed},
      {"GET / HTTP/1.1\r\nHost: a\"b\r\n\r\n", HeadStatus::Malformed},
      {"GET / HTTP/1.1\r\nHost: h\xc3\xa9\r\n\r\n", HeadStatus::Malformed},
      {"GET / HTTP/1.0\r\nHost: a{b}\r\n\r\n", HeadStatus::Malformed},
      {"GET / HTTP/1.1\r\nHost: [::1]:9400\r\n\r\n", HeadStatus::Complete},
      {"GET / HTTP/1.1\r\nHost: u@x.y_z~!$&'()*+,;=%20\r\n\r\n", HeadStatus::Complete},
      {"GET / HTTP/1.1\r\nHost:\r\n\r\n", HeadStatus::Complete},
      // Content-Length.
      {ok + "Content-Length: 12\r\n\r\n", HeadStatus::Complete},
      {ok + "Content-Length: 5, 5\r\nContent-Length: 5\r\n\r\n", HeadStatus::Complete},
      {ok + "Content-Length: 5\r\nContent-Length: 6\r\n\r\n", HeadStatus::Malformed},
      {ok + "Content-Length: 1, 2\r\n\r\n", HeadStatus::Malformed},
      {ok + "Content-Length: abc\r\n\r\n", HeadStatus::Malformed},
      {ok + "Content-Length: -1\r\n\r\n", HeadStatus::Malformed},
      {ok + "Content-Length: +1\r\n\r\n", HeadStatus::Malformed},
      {ok + "Content-Length:\r\n\r\n", HeadStatus::Malformed},
      {ok + "Content-Length: 99999999999999999999999\r\n\r\n", HeadStatus::Malformed},
  };
}

TEST(RequestHead, StatusTable) {
  for (const HeadCase& c : statusCases()) {
    // PrintToString escapes control bytes, so a failing head can be read in the output.
    EXPECT_STREQ(statusName(parseRequestHead(c.bytes).status), statusName(c.status))
        << "head: " << testing::PrintToString(c.bytes);
  }
}

// A head of exactly the given size: one long header fills it up.
std::string headOfSize(size_t size) {
  const std::string start = "GET / HTTP/1.1\r\nHost: a\r\nX: ";
  const std::string end = "\r\n\r\n";
  // The fixed parts take 28 and 4 bytes, so a size of 100 gets 68 x's. Sizes below 32 would wrap
  // around in this unsigned subtraction.
  return start + std::string(size - start.size() - end.size(), 'x') + end;
}

TEST(RequestHead, SizeLimitIsInclusive) {
  const std::string atLimit = headOfSize(http::kMaxHeadBytes);
  // The bytes after the head belong to whatever comes next and must not count against the limit.
  const auto parse = parseRequestHead(atLimit + "GET");
  EXPECT_EQ(parse.status, HeadStatus::Complete);
  EXPECT_EQ(parse.headSize, http::kMaxHeadBytes);

  EXPECT_EQ(parseRequestHead(headOfSize(http::kMaxHeadBytes + 1)).status, HeadStatus::TooLarge);

  // Without its end, a head is worth waiting for only while the end could
  // still arrive inside the limit.
  const std::string unfinished = atLimit.substr(0, atLimit.size() - 1);
  // One byte short of the limit, with only the last line feed missing: the next byte could still
  // complete the head.
  EXPECT_EQ(parseRequestHead(unfinished).status, HeadStatus::Incomplete);
  // Now the limit is reached without an end. An x after a bare carriage return would otherwise be
  // Malformed, but here the size decides.
  EXPECT_EQ(parseRequestHead(unfinished + "x").status, HeadStatus::TooLarge);
}

// Feeds bytes to one parser a byte at a time, as a slow client sends them.
http::HeadParse parseByteByByte(const std::string& bytes, http::HeadParser& parser) {
  http::HeadParse parse;
  // Starts with no bytes at all, so the empty buffer is covered too, and stops at the first
  // verdict.
  for (size_t size = 0; size <= bytes.size(); ++size) {
    // Hands over everything received so far, not just the new byte, as the parser expects the
    // buffer from its start.
    parse = parser.parse(std::string_view(bytes).substr(0, size));
    if (parse.status != HeadStatus::Incomplete) break;
  }
  return parse;
}

TEST(RequestHead, ByteByByteDecidesAsTheWhole) {
  std::vector<HeadCase> cases = statusCases();
  // Puts leading empty lines, both kinds of line end, a padded value and a body into one head, so
  // that every field compared below has something to differ in.
  const std::string full = "\r\n\nGET /chat HTTP/1.1\r\nHost: a\nX:  v \r\nContent-Length: 2\r\n\r\nhi";
  cases.push_back({full, HeadStatus::Complete});
  cases.push_back({headOfSize(http::kMaxHeadBytes) + "GET", HeadStatus::Complete});
  cases.push_back({headOfSize(http::kMaxHeadBytes + 1), HeadStatus::TooLarge});
  for (const HeadCase& c : cases) {
    const http::HeadParse whole = parseRequestHead(c.bytes);
    http::HeadParser parser;
    const http::HeadParse pieces = parseByteByByte(c.bytes, parser);
    // The heads at the size limit are at least a megabyte long, so only their first 80 bytes go
    // into a failure message.
    const std::string shown = testing::PrintToString(c.bytes.substr(0, 80));
    // Ends the test on a mismatch, since comparing fields means little when the verdicts differ.
    ASSERT_STREQ(statusName(pieces.status), statusName(whole.status)) << "head: " << shown;
    EXPECT_EQ(pieces.headSize, whole.headSize) << "head: " << shown;
    EXPECT_EQ(pieces.request.method, whole.request.method);
    EXPECT_EQ(pieces.request.target, whole.request.target);
    EXPECT_EQ(pieces.request.versionMinor, whole.request.versionMinor);
    EXPECT_EQ(pieces.request.headers, whole.request.headers) << "head: " << shown;
    EXPECT_EQ(pieces.request.contentLength, whole.request.contentLength);
    // Each byte up to the verdict is looked at once, however it arrived.
    EXPECT_LE(parser.stepsTaken(), c.bytes.size()) << "head: " << shown;
  }
}

// A byte that no valid head could hold where it stands decides at once,
// before the end of its line: a client that never sends a line end (a TLS
// hello) is answered rather than waited for.
TEST(RequestHead, MalformedAtTheFirstImpossibleByte) {
  const std::string ok = "GET / HTTP/1.1\r\nHost: a\r\n";
  // Each ends with the byte that decides.
  const std::string cases[] = {
      "\x16",    "\r\r",   "G(",     "GET  ",   "GET /\x01",     "GET / HTTP/1.1 ", "GET / HTTP/2",
      "GET / h", ok + " ", ok + ":", ok + "X ", ok + "X: a\x7f", ok + "\rx",
  };
  for (const std::string& bytes : cases) {
    http::HeadParser parser;
    const http::HeadParse parse = parser.parse(bytes);
    EXPECT_STREQ(statusName(parse.status), "Malformed") << "head: " << testing::PrintToString(bytes);
    // Equal counts show that the last byte was looked at and was the one that decided. A smaller
    // count would mean that an earlier byte had already been refused.
    EXPECT_EQ(parser.stepsTaken(), bytes.size()) << "head: " << testing::PrintToString(bytes);
  }
  // The length is given because the bytes include NULs, which would cut a plain literal short.
  const std::string tlsHello("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11);
  http::HeadParser parser;
  EXPECT_EQ(parser.parse(tlsHello).status, HeadStatus::Malformed);
  // The first byte cannot begin a method, so the other ten are not looked at.
  EXPECT_EQ(parser.stepsTaken(), 1u);
}

// The case that once kept a core busy: 1 MiB of empty lines, then two more
// line feeds at a time. Every read brought a "blank line", and each parse
// walked all the empty lines again.
TEST(RequestHead, EmptyLinesInPiecesCostOneStepPerByte) {
  http::HeadParser parser;
  // The buffer only grows and is passed whole each time. Appending may move it in memory, so
  // progress has to be kept as a position rather than an address.
  std::string buffer(1024 * 1024, '\n');
  http::HeadParse parse = parser.parse(buffer);
  size_t reads = 1;
  while (parse.status == HeadStatus::Incomplete) {
    buffer += "\n\n";
    parse = parser.parse(buffer);
    ++reads;
  }
  EXPECT_EQ(parse.status, HeadStatus::TooLarge);
  // One read for the first megabyte, then one for every two bytes up to the limit: a limit 10
  // bytes above 1 MiB would give 6 reads.
  EXPECT_EQ(reads, 1 + (http::kMaxHeadBytes - 1024 * 1024) / 2);
  // Starting again at each read would cost more than a million steps every time; here the total
  // equals the limit.
  EXPECT_EQ(parser.stepsTaken(), http::kMaxHeadBytes);
}

http::HttpRequest requestWith(const std::string& version, const std::string& headers) {
  // Supplies the Host that HTTP/1.1 requires and the blank line at the end, so every line in
  // headers must bring its own line end. The status is not checked, so callers have to pass
  // headers that parse.
  return parseRequestHead("GET / " + version + "\r\nHost: a\r\n" + headers + "\r\n").request;
}

TEST(RequestHead, HeaderTokenLists) {
  const auto r = requestWith("HTTP/1.1",
                             "Connection: keep-alive,\tUPGRADE \r\n"
                             "Upgrade: websocketx\r\n"
                             "Sec-WebSocket-Version: 8\r\n"
                             "Sec-WebSocket-Version: , 13 ,\r\n");
  // Names and tokens match in any case, and the tab before UPGRADE is not part of the token.
  EXPECT_TRUE(http::headerHasToken(r, "connection", "upgrade"));
  EXPECT_TRUE(http::headerHasToken(r, "Connection", "Keep-Alive"));
  // Tokens are compared whole: "keep" is not found in "keep-alive", nor "websocket" in
  // "websocketx".
  EXPECT_FALSE(http::headerHasToken(r, "Connection", "keep"));
  EXPECT_FALSE(http::headerHasToken(r, "Upgrade", "websocket"));
  // Found in the second of two headers with this name, so all of them are searched. The empty
  // items around the commas are skipped.
  EXPECT_TRUE(http::headerHasToken(r, "Sec-WebSocket-Version", "13"));
  EXPECT_FALSE(http::headerHasToken(r, "Origin", "13"));
}

TEST(RequestHead, WhenTheConnectionCloses) {
  // HTTP/1.1 keeps the connection open unless a close token is listed, even beside keep-alive.
  // HTTP/1.0 is the reverse and closes unless keep-alive is asked for.
  EXPECT_FALSE(http::requestWantsClose(requestWith("HTTP/1.1", "")));
  EXPECT_TRUE(http::requestWantsClose(requestWith("HTTP/1.1", "Connection: Close\r\n")));
  EXPECT_TRUE(http::requestWantsClose(requestWith("HTTP/1.1", "Connection: keep-alive, close\r\n")));
  EXPECT_TRUE(http::requestWantsClose(requestWith("HTTP/1.0", "")));
  EXPECT_FALSE(http::requestWantsClose(requestWith("HTTP/1.0", "Connection: Keep-Alive\r\n")));
}

using Kind = http::TargetCheck::Kind;

struct TargetCase {
  const char* method;
  std::string target;
  Kind kind;
  // Where a Redirect must point; empty for the other kinds.
  const char* location;
};

// A target is split into path and query, and only the path is decoded, cleaned and written again.
// "/x/..%2F..%2fy" decodes to "/x/../../y", and since ".." cannot climb above the root, "/y"
// remains. The query is copied as it is, broken escapes included, but a lone "?" is dropped.
TEST(RequestTarget, CleansPathsAndKeepsQueries) {
  // A path that is clean once decoded is Ok even if it is spelled with escapes, so it is not
  // redirected just to change its spelling. When a path is rewritten, "?" and "%" must be escaped
  // again, or "%3F" would start a query. A trailing slash is kept, so "/a/b/../" gives "/a/" while
  // "/a/." gives "/a". "*" is accepted here for OPTIONS but not for GET, and CONNECT targets are
  // not treated as paths, so "/a/../b" passes there.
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
    // Checked for every kind, so an Ok or Malformed result must leave the location empty.
    EXPECT_EQ(check.location, c.location) << c.method << " " << c.target;
  }
}

}  // namespace
