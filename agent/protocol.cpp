// The JSON codec for the page's requests and the agent's messages.
//
// Encoding runs once for every line a program prints, so the escaper skips
// clean text 32 bytes at a time and copies it in bulk. A request can carry
// a 100 MB source text or 10000 levels of nesting, so the decoder checks the
// syntax with an explicit stack instead of recursion and copies string
// contents in runs.
#include "protocol.hpp"

#include <array>
#include <bit>
#include <bitset>
#include <charconv>
#include <utility>

#include "text.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// ---------------------------------------------------------------------------
// Scanning for the bytes that need work
//
// Each kind of scan is a type with a 256-entry table `stops` and, where SSE2
// is available (always on x86-64), `blockMask`: one bit per byte of a
// 16-byte block that belongs to the table. Clean text is then skipped two
// such blocks, 32 bytes, at a time (findStop).

using ByteSet = std::array<bool, 256>;

unsigned char byteAt(std::string_view s, size_t i) { return static_cast<unsigned char>(s[i]); }

#if defined(__SSE2__)
unsigned bytesEqualMask(__m128i block, char value) {
  return static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(block, _mm_set1_epi8(value))));
}

unsigned bytesBelow0x20Mask(__m128i block) {
  const __m128i limit = _mm_set1_epi8(0x1F);
  return static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_min_epu8(block, limit), block)));
}

unsigned bytesNonAsciiMask(__m128i block) { return static_cast<unsigned>(_mm_movemask_epi8(block)); }
#endif

// Returns the index of the first byte at or after i that Stops flags, or
// s.size() when there is none. Clean text goes 32 bytes per step: two
// blocks tested at once keep the loop's own cost small beside the compares.
template <class Stops>
size_t findStop(std::string_view s, size_t i) {
#if defined(__SSE2__)
  while (s.size() - i >= 32) {
    const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
    const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i + 16));
    const unsigned mask = Stops::blockMask(low) | (Stops::blockMask(high) << 16);
    if (mask != 0) return i + static_cast<size_t>(std::countr_zero(mask));
    i += 32;
  }
  while (s.size() - i >= 16) {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
    const unsigned mask = Stops::blockMask(block);
    if (mask != 0) return i + static_cast<size_t>(std::countr_zero(mask));
    i += 16;
  }
#endif
  while (i < s.size() && !Stops::stops[byteAt(s, i)]) ++i;
  return i;
}

// ---------------------------------------------------------------------------
// UTF-8

// Length of the well-formed UTF-8 sequence starting at s[i], or 0 when that
// byte starts none (stray continuation byte, overlong form, encoded
// surrogate, code point above U+10FFFF, truncated sequence). Callers then
// treat just that one byte as invalid and go on with the next, so the bytes
// after a broken lead are judged on their own.
size_t utf8SequenceLength(std::string_view s, size_t i) {
  const text::Utf8Lead& lead = text::kUtf8Leads[byteAt(s, i)];
  if (lead.length == 0 || s.size() - i < lead.length) return 0;
  const unsigned char second = byteAt(s, i + 1);
  if (second < lead.secondLow || second > lead.secondHigh) return 0;
  if (lead.length >= 3 && !text::isUtf8Continuation(byteAt(s, i + 2))) return 0;
  if (lead.length == 4 && !text::isUtf8Continuation(byteAt(s, i + 3))) return 0;
  return lead.length;
}

// U+2028 and U+2029 end lines in JavaScript source, so the encoder escapes
// them although they are valid.
bool isLineOrParagraphSeparator(std::string_view s, size_t i) {
  return s.size() - i >= 3 && byteAt(s, i) == 0xE2 && byteAt(s, i + 1) == 0x80 &&
         (byteAt(s, i + 2) == 0xA8 || byteAt(s, i + 2) == 0xA9);
}

enum class Separators { Keep, Stop };

// Skips the well-formed non-ASCII characters from s[i] on, stopping at ASCII,
// at a byte that is not valid UTF-8 and, when asked, at U+2028/U+2029. Runs
// of non-Latin text (Korean) pass here without a block scan per character.
size_t skipValidNonAscii(std::string_view s, size_t i, Separators separators) {
  while (i < s.size() && byteAt(s, i) >= 0x80) {
    const size_t length = utf8SequenceLength(s, i);
    if (length == 0) break;
    if (separators == Separators::Stop && isLineOrParagraphSeparator(s, i)) break;
    i += length;
  }
  return i;
}

constexpr std::string_view kReplacementUtf8 = "\xEF\xBF\xBD";  // U+FFFD
constexpr uint32_t kReplacementCharacter = 0xFFFD;

void appendUtf8(std::string& out, uint32_t codePoint) {
  char bytes[4];
  size_t length = 0;
  if (codePoint < 0x80) {
    bytes[length++] = static_cast<char>(codePoint);
  } else if (codePoint < 0x800) {
    bytes[length++] = static_cast<char>(0xC0 | (codePoint >> 6));
    bytes[length++] = static_cast<char>(0x80 | (codePoint & 0x3F));
  } else if (codePoint < 0x10000) {
    bytes[length++] = static_cast<char>(0xE0 | (codePoint >> 12));
    bytes[length++] = static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
    bytes[length++] = static_cast<char>(0x80 | (codePoint & 0x3F));
  } else {
    bytes[length++] = static_cast<char>(0xF0 | (codePoint >> 18));
    bytes[length++] = static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F));
    bytes[length++] = static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
    bytes[length++] = static_cast<char>(0x80 | (codePoint & 0x3F));
  }
  out.append(bytes, length);
}

// ---------------------------------------------------------------------------
// Encoding

// Bytes the escaper must look at: ASCII that gets escaped, and every non-ASCII
// byte (it may be invalid UTF-8 or start U+2028/U+2029).
struct OutputStops {
  static constexpr ByteSet stops = [] {
    ByteSet set{};
    for (size_t b = 0; b < 0x20; ++b) set[b] = true;
    for (char b : {'"', '\\', '<', '>', '&'}) set[static_cast<unsigned char>(b)] = true;
    for (size_t b = 0x80; b < 256; ++b) set[b] = true;
    return set;
  }();
#if defined(__SSE2__)
  // Five compares for seven kinds of byte: taken as signed, every byte
  // below 0x20 and every non-ASCII byte is less than 0x20; '"' (0x22) and
  // '&' (0x26) differ only in bit 2, '<' (0x3C) and '>' (0x3E) only in bit 1.
  static unsigned blockMask(__m128i block) {
    const __m128i controlOrNonAscii = _mm_cmplt_epi8(block, _mm_set1_epi8(0x20));
    const __m128i quoteOrAmpersand =
        _mm_cmpeq_epi8(_mm_or_si128(block, _mm_set1_epi8(0x04)), _mm_set1_epi8('&'));
    const __m128i angleBracket = _mm_cmpeq_epi8(_mm_or_si128(block, _mm_set1_epi8(0x02)), _mm_set1_epi8('>'));
    const __m128i backslash = _mm_cmpeq_epi8(block, _mm_set1_epi8('\\'));
    const __m128i any = _mm_or_si128(_mm_or_si128(controlOrNonAscii, quoteOrAmpersand),
                                     _mm_or_si128(angleBracket, backslash));
    return static_cast<unsigned>(_mm_movemask_epi8(any));
  }
#endif
};

void appendAsciiEscape(std::string& out, unsigned char c) {
  switch (c) {
    case '"':
      out.append("\\\"");
      return;
    case '\\':
      out.append("\\\\");
      return;
    case '\b':
      out.append("\\b");
      return;
    case '\f':
      out.append("\\f");
      return;
    case '\n':
      out.append("\\n");
      return;
    case '\r':
      out.append("\\r");
      return;
    case '\t':
      out.append("\\t");
      return;
    default: {
      // Other control bytes, and < > & so that the text is safe inside HTML.
      const char escape[6] = {
          '\\', 'u', '0', '0', text::kLowerHexDigits[c >> 4], text::kLowerHexDigits[c & 0xF]};
      out.append(escape, sizeof escape);
      return;
    }
  }
}

void appendInteger(std::string& out, int64_t value) {
  char digits[24];
  const auto result = std::to_chars(digits, digits + sizeof digits, value);
  out.append(digits, static_cast<size_t>(result.ptr - digits));
}

void appendField(std::string& out, std::string_view keyWithSeparator, std::string_view value) {
  if (value.empty()) return;
  out.append(keyWithSeparator);
  appendJsonString(out, value);
}

// Room for the keys, quotes and the code; escapes may still grow the string.
constexpr size_t kEnvelopeSize = 64;

// ---------------------------------------------------------------------------
// Decoding

constexpr size_t kMaxNesting = 10000;

// Bytes that end a clean run inside a string literal: its closing quote, an
// escape, or a control byte (an error).
struct StringStops {
  static constexpr ByteSet stops = [] {
    ByteSet set{};
    for (size_t b = 0; b < 0x20; ++b) set[b] = true;
    set['"'] = true;
    set['\\'] = true;
    return set;
  }();
#if defined(__SSE2__)
  static unsigned blockMask(__m128i block) {
    return bytesBelow0x20Mask(block) | bytesEqualMask(block, '"') | bytesEqualMask(block, '\\');
  }
#endif
};

// Inside a string body already checked for syntax, only escapes and
// non-ASCII bytes (which may be invalid UTF-8) need work.
struct BodyStops {
  static constexpr ByteSet stops = [] {
    ByteSet set{};
    set['\\'] = true;
    for (size_t b = 0x80; b < 256; ++b) set[b] = true;
    return set;
  }();
#if defined(__SSE2__)
  static unsigned blockMask(__m128i block) { return bytesEqualMask(block, '\\') | bytesNonAsciiMask(block); }
#endif
};

// The four hex digits at s[i..i+4), known to be valid.
uint32_t hexQuad(std::string_view s, size_t i) {
  uint32_t value = 0;
  for (size_t k = 0; k < 4; ++k) value = value * 16 + static_cast<uint32_t>(text::hexValue(s[i + k]));
  return value;
}

bool isHighSurrogate(uint32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool isLowSurrogate(uint32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// Decodes the \uXXXX escape at body[i] (plus the low half of a surrogate
// pair right after it) and returns the index just past what it used. A lone
// surrogate becomes U+FFFD and an escape after it is decoded on its own.
size_t appendUnicodeEscape(std::string& out, std::string_view body, size_t i) {
  uint32_t codePoint = hexQuad(body, i + 2);
  i += 6;
  if (isHighSurrogate(codePoint) && body.size() - i >= 6 && body[i] == '\\' && body[i + 1] == 'u' &&
      isLowSurrogate(hexQuad(body, i + 2))) {
    codePoint = 0x10000 + ((codePoint - 0xD800) << 10) + (hexQuad(body, i + 2) - 0xDC00);
    i += 6;
  } else if (isHighSurrogate(codePoint) || isLowSurrogate(codePoint)) {
    codePoint = kReplacementCharacter;
  }
  appendUtf8(out, codePoint);
  return i;
}

// Decodes the escape at body[i] and returns the index just past it.
size_t appendEscape(std::string& out, std::string_view body, size_t i) {
  const char kind = body[i + 1];
  char decoded = kind;  // \" \\ \/ stand for themselves
  switch (kind) {
    case 'u':
      return appendUnicodeEscape(out, body, i);
    case 'b':
      decoded = '\b';
      break;
    case 'f':
      decoded = '\f';
      break;
    case 'n':
      decoded = '\n';
      break;
    case 'r':
      decoded = '\r';
      break;
    case 't':
      decoded = '\t';
      break;
    default:
      break;
  }
  out.push_back(decoded);
  return i + 2;
}

// Appends the decoded text of a string body (between the quotes) whose
// syntax has been checked: escapes decoded, each invalid UTF-8 byte replaced
// by U+FFFD, everything else copied in runs.
void appendDecodedBody(std::string& out, std::string_view body) {
  size_t runStart = 0;
  size_t i = 0;
  for (;;) {
    i = findStop<BodyStops>(body, i);
    if (i == body.size()) break;
    if (body[i] == '\\') {
      out.append(body.substr(runStart, i - runStart));
      i = appendEscape(out, body, i);
      runStart = i;
    } else if (const size_t end = skipValidNonAscii(body, i, Separators::Keep); end != i) {
      i = end;  // valid text stays in the run
    } else {
      out.append(body.substr(runStart, i - runStart));
      out.append(kReplacementUtf8);
      runStart = ++i;
    }
  }
  out.append(body.substr(runStart));
}

// The kinds of the containers open while skipping a value; a fixed bitset,
// so that deep nesting costs neither recursion nor allocation.
class ContainerStack {
 public:
  bool empty() const { return size_ == 0; }
  size_t size() const { return size_; }
  bool topIsObject() const { return objects_[size_ - 1]; }
  void push(bool isObject) { objects_[size_++] = isObject; }
  void pop() { --size_; }
  void clear() { size_ = 0; }

 private:
  std::bitset<kMaxNesting> objects_;
  size_t size_ = 0;
};

// A cursor over the message that checks JSON syntax piece by piece. Each
// member returns false at the first syntax error.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  bool atEnd() const { return pos_ == text_.size(); }
  // The next byte, or NUL at the end: NUL is never valid outside strings,
  // so it can stand for "nothing" in every check below.
  char peek() const { return atEnd() ? '\0' : text_[pos_]; }

  bool consume(char expected) {
    if (atEnd() || text_[pos_] != expected) return false;
    ++pos_;
    return true;
  }

  void skipWhitespace() {
    while (!atEnd()) {
      const char c = text_[pos_];
      if (c != ' ' && c != '\t' && c != '\r' && c != '\n') return;
      ++pos_;
    }
  }

  bool skipLiteral(std::string_view word) {
    if (text_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
  bool skipNumber() {
    consume('-');
    if (consume('0')) {
      // a leading zero stands alone
    } else if (!skipDigits()) {
      return false;
    }
    if (consume('.') && !skipDigits()) return false;
    if (consume('e') || consume('E')) {
      if (!consume('+')) consume('-');
      if (!skipDigits()) return false;
    }
    return true;
  }

  // Checks the string literal at the cursor and sets body to the bytes
  // between its quotes.
  bool scanString(std::string_view& body) {
    if (!consume('"')) return false;
    const size_t start = pos_;
    for (;;) {
      pos_ = findStop<StringStops>(text_, pos_);
      const char c = peek();
      if (c == '"') break;
      if (c != '\\' || !skipEscape()) return false;  // control byte, bad escape or the end
    }
    body = text_.substr(start, pos_ - start);
    ++pos_;
    return true;
  }

  // Checks one whole JSON value of any kind, found inside `depth` open
  // containers.
  bool skipValue(size_t depth) {
    ContainerStack& open = open_;
    open.clear();
    for (;;) {
      // A value starts here.
      skipWhitespace();
      const char c = peek();
      if (c == '{' || c == '[') {
        if (depth + open.size() >= kMaxNesting) return false;
        ++pos_;
        skipWhitespace();
        const bool isObject = c == '{';
        if (!consume(isObject ? '}' : ']')) {
          open.push(isObject);
          if (isObject && !skipKeyAndColon()) return false;
          continue;
        }
      } else if (!skipScalar()) {
        return false;
      }
      // A value has ended: close containers until one goes on with a comma.
      for (;;) {
        if (open.empty()) return true;
        skipWhitespace();
        if (consume(',')) {
          if (open.topIsObject() && !skipKeyAndColon()) return false;
          break;
        }
        if (!consume(open.topIsObject() ? '}' : ']')) return false;
        open.pop();
      }
    }
  }

  // After a member's key: whitespace, the colon and whitespace.
  bool skipColon() {
    skipWhitespace();
    if (!consume(':')) return false;
    skipWhitespace();
    return true;
  }

 private:
  bool skipDigits() {
    const size_t start = pos_;
    while (!atEnd() && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
    return pos_ != start;
  }

  // At a backslash inside a string.
  bool skipEscape() {
    ++pos_;
    switch (peek()) {
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
        ++pos_;
        return true;
      case 'u':
        ++pos_;
        for (int k = 0; k < 4; ++k) {
          if (text::hexValue(peek()) < 0) return false;
          ++pos_;
        }
        return true;
      default:
        return false;
    }
  }

  bool skipScalar() {
    std::string_view ignored;
    switch (peek()) {
      case '"':
        return scanString(ignored);
      case 't':
        return skipLiteral("true");
      case 'f':
        return skipLiteral("false");
      case 'n':
        return skipLiteral("null");
      default:
        return (peek() == '-' || (peek() >= '0' && peek() <= '9')) && skipNumber();
    }
  }

  bool skipKeyAndColon() {
    skipWhitespace();
    std::string_view ignored;
    return scanString(ignored) && skipColon();
  }

  std::string_view text_;
  size_t pos_ = 0;
  ContainerStack open_;  // kept here so that each skipped value does not clear a fresh one
};

// A key spelled entirely with \uXXXX escapes is six times its decoded length;
// a longer raw key cannot decode to "type" or "code" and is not decoded.
constexpr size_t kLongestMatchableKey = 4 * 6;

// A field of InMessage as seen so far; copied into the record only when the
// whole message has turned out valid.
struct FieldValue {
  bool seen = false;
  std::string text;
};

struct PendingMessage {
  FieldValue type;
  FieldValue code;
  FieldValue data;
};

// Which field a key names: an exact match or, failing that, one without
// regard to ASCII case. Both lead to the same field, so a case-insensitive
// comparison decides. Non-ASCII letters never fold.
FieldValue* fieldForKey(std::string_view rawKey, PendingMessage& pending, std::string& scratch) {
  if (rawKey.size() > kLongestMatchableKey) return nullptr;
  std::string_view key = rawKey;
  if (key.find('\\') != std::string_view::npos) {
    scratch.clear();
    appendDecodedBody(scratch, rawKey);
    key = scratch;
  }
  if (text::equalsIgnoringAsciiCase(key, "type")) return &pending.type;
  if (text::equalsIgnoringAsciiCase(key, "code")) return &pending.code;
  if (text::equalsIgnoringAsciiCase(key, "data")) return &pending.data;
  return nullptr;
}

// The value under type or code: a string replaces the field, null leaves it.
bool readFieldValue(Reader& reader, FieldValue& field) {
  if (reader.peek() == 'n') return reader.skipLiteral("null");
  std::string_view body;
  if (reader.peek() != '"' || !reader.scanString(body)) return false;  // wrong type or bad syntax
  field.seen = true;
  field.text.clear();
  field.text.reserve(body.size());  // escapes only shrink; invalid bytes may grow it a little
  appendDecodedBody(field.text, body);
  return true;
}

// The members of the top-level object, the cursor just past its '{'.
bool readTopObject(Reader& reader, PendingMessage& pending) {
  std::string keyScratch;
  reader.skipWhitespace();
  if (reader.consume('}')) return true;
  for (;;) {
    std::string_view key;
    if (!reader.scanString(key) || !reader.skipColon()) return false;
    FieldValue* field = fieldForKey(key, pending, keyScratch);
    if (field == &pending.data && reader.peek() != '"') {
      // data came later than type and code, and a page that sends anything
      // but a string there keeps its message: the value counts as absent.
      if (!reader.skipValue(1)) return false;
    } else if (field != nullptr) {
      if (!readFieldValue(reader, *field)) return false;
    } else if (!reader.skipValue(1)) {
      return false;
    }
    reader.skipWhitespace();
    if (reader.consume('}')) return true;
    if (!reader.consume(',')) return false;
    reader.skipWhitespace();
  }
}

}  // namespace

namespace {

// The keys as they stand on the wire, each with what comes before it.
constexpr std::string_view kTypeKey = "{\"type\":";
constexpr std::string_view kDataKey = ",\"data\":";
constexpr std::string_view kErrorsKey = ",\"errors\":";
constexpr std::string_view kExePathKey = ",\"exe_path\":";
constexpr std::string_view kCodeKey = ",\"code\":";

// Appends s escaped as the inside of a JSON string literal.
void appendJsonStringBody(std::string& out, std::string_view s) {
  size_t runStart = 0;
  size_t i = 0;
  for (;;) {
    i = findStop<OutputStops>(s, i);
    if (i == s.size()) break;
    const unsigned char c = byteAt(s, i);
    if (c < 0x80) {
      out.append(s.substr(runStart, i - runStart));
      appendAsciiEscape(out, c);
      runStart = ++i;
      continue;
    }
    if (const size_t end = skipValidNonAscii(s, i, Separators::Stop); end != i) {
      i = end;  // valid text stays in the run
      continue;
    }
    out.append(s.substr(runStart, i - runStart));
    if (isLineOrParagraphSeparator(s, i)) {
      out.append(byteAt(s, i + 2) == 0xA8 ? "\\u2028" : "\\u2029");
      i += 3;
    } else {
      out.append("\\ufffd");
      ++i;
    }
    runStart = i;
  }
  out.append(s.substr(runStart));
}

size_t quotedFieldSize(std::string_view key, std::string_view value) {
  return value.empty() ? 0 : key.size() + value.size() + 2;
}

size_t integerSize(int64_t value) {
  char digits[24];
  return static_cast<size_t>(std::to_chars(digits, digits + sizeof digits, value).ptr - digits);
}

}  // namespace

void appendJsonString(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  appendJsonStringBody(out, s);
  out.push_back('"');
}

void appendEncoded(std::string& out, const OutMessage& msg) {
  out.reserve(out.size() + kEnvelopeSize + msg.Type.size() + msg.Data.size() + msg.Errors.size() +
              msg.ExePath.size());
  out.append(kTypeKey);
  appendJsonString(out, msg.Type);
  appendField(out, kDataKey, msg.Data);
  appendField(out, kErrorsKey, msg.Errors);
  appendField(out, kExePathKey, msg.ExePath);
  if (msg.Code != 0) {
    out.append(kCodeKey);
    appendInteger(out, msg.Code);
  }
  out.push_back('}');
}

size_t expectedEncodedSize(const OutMessage& msg) {
  return kTypeKey.size() + msg.Type.size() + 2 + quotedFieldSize(kDataKey, msg.Data) +
         quotedFieldSize(kErrorsKey, msg.Errors) + quotedFieldSize(kExePathKey, msg.ExePath) +
         (msg.Code != 0 ? kCodeKey.size() + integerSize(msg.Code) : 0) + 1;
}

OutputLineEncoder::OutputLineEncoder(std::string_view type) : prefix_(kTypeKey) {
  appendJsonString(prefix_, type);
  prefix_.append(kDataKey);
  prefix_.push_back('"');
}

size_t OutputLineEncoder::expectedSize(std::string_view line) const {
  return prefix_.size() + line.size() + kLineEnd.size();
}

void OutputLineEncoder::append(std::string& out, std::string_view line) const {
  out.append(prefix_);
  appendJsonStringBody(out, line);
  out.append(kLineEnd);
}

size_t OutputLineEncoder::expectedBatchSize(std::span<const std::string_view> lines) const {
  size_t size = prefix_.size() + 2;  // the closing quote and brace
  for (const std::string_view line : lines) size += line.size() + 2;
  return size;
}

void OutputLineEncoder::appendBatch(std::string& out, std::span<const std::string_view> lines) const {
  out.append(prefix_);
  for (const std::string_view line : lines) {
    appendJsonStringBody(out, line);
    out.append(kLineEnd.substr(0, 2));
  }
  out.append(kLineEnd.substr(2));
}

size_t linesInNextBatch(std::span<const std::string_view> lines) {
  size_t bytes = 0;
  size_t count = 0;
  while (count < lines.size() && (count == 0 || bytes + lines[count].size() + 1 <= kMaxBatchBytes)) {
    bytes += lines[count].size() + 1;
    ++count;
  }
  return count;
}

std::string encode(const OutMessage& msg) {
  std::string out;
  appendEncoded(out, msg);
  return out;
}

bool decode(std::string_view text, InMessage& msg) {
  Reader reader(text);
  reader.skipWhitespace();
  PendingMessage pending;
  if (reader.consume('{')) {
    if (!readTopObject(reader, pending)) return false;
  } else if (!reader.skipLiteral("null")) {
    return false;  // an array, string, number or boolean, or not JSON at all
  }
  reader.skipWhitespace();
  if (!reader.atEnd()) return false;
  if (pending.type.seen) msg.Type = std::move(pending.type.text);
  if (pending.code.seen) msg.Code = std::move(pending.code.text);
  if (pending.data.seen) msg.Data = std::move(pending.data.text);
  return true;
}

std::string helloData() {
  // stop: a stop ends the page's running programs; exit_reason: run_exit
  // says when the agent ended a run; start_exit: a run that could not start
  // gets a run_exit too; stdin: a run may read what the page types;
  // own_build: each connection compiles in a folder of its own and runs its
  // own build; batch: a page that asks gets several output lines in one
  // message.
  return AGENT_VERSION " stop exit_reason start_exit stdin own_build batch";
}
