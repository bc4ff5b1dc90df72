// The decoder of the page's requests, against a general JSON library.
//
// On any input: no crash, and what decode() yields is valid UTF-8.
// On valid UTF-8 whose top-level keys name "type" and "code" at most once
// each and only in exact case: decode() accepts exactly the inputs that
// nlohmann::json parses to an object or null with a string or null under
// "type" and "code", and yields the same strings. Where the two libraries
// differ on purpose, the input is adjusted or left out of the comparison:
//   - lone surrogate escapes: ours decodes them to U+FFFD, nlohmann refuses
//     them; they are rewritten to \uFFFD for nlohmann;
//   - nesting deeper than 10000 levels: ours refuses, nlohmann has no limit;
//     left out;
//   - a number too large for a double: nlohmann refuses it, ours only checks
//     the syntax; left out;
//   - a leading byte order mark: nlohmann skips it, ours does not take it
//     as whitespace; such input must be refused;
//   - a NUL byte: nlohmann takes it for the end of the input, ours for a
//     byte that JSON does not allow outside strings (nor raw inside them);
//     such input must be refused.
// Finally every message the agent could send (any bytes in its strings)
// must come back through both decoders as the same, repaired, text.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <tuple>

#include "protocol.hpp"
#include "utf8_reference.hpp"

namespace {

void fail(const char* what, std::string_view input) {
  std::fprintf(stderr, "json_decode_fuzzer: %s (input of %zu bytes)\n", what, input.size());
  std::abort();
}

bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of a \uXXXX escape starting at s[i], or -1.
long unicodeEscapeAt(std::string_view s, size_t i) {
  if (s.size() - i < 6 || s[i] != '\\' || s[i + 1] != 'u') return -1;
  long unit = 0;
  for (size_t k = 2; k < 6; ++k) {
    const int digit = hexDigit(s[i + k]);
    if (digit < 0) return -1;
    unit = unit * 16 + digit;
  }
  return unit;
}

bool isHigh(long unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool isLow(long unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// The input with every lone surrogate escape inside a string replaced by
// \uFFFD, read left to right as the agent reads it: a high surrogate pairs
// only with a low one right after it.
std::string withLoneSurrogatesReplaced(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool inString = false;
  for (size_t i = 0; i < s.size();) {
    const char c = s[i];
    if (!inString) {
      inString = c == '"';
      out.push_back(c);
      ++i;
      continue;
    }
    if (c == '"') {
      inString = false;
      out.push_back(c);
      ++i;
      continue;
    }
    if (c != '\\' || i + 1 >= s.size()) {
      out.push_back(c);
      ++i;
      continue;
    }
    const long unit = unicodeEscapeAt(s, i);
    if (unit < 0) {  // another escape, or a broken one: copied as it is
      out.append(s.substr(i, 2));
      i += 2;
    } else if (isHigh(unit) && isLow(unicodeEscapeAt(s, i + 6))) {
      out.append(s.substr(i, 12));
      i += 12;
    } else if (isHigh(unit) || isLow(unit)) {
      out.append("\\uFFFD");
      i += 6;
    } else {
      out.append(s.substr(i, 6));
      i += 6;
    }
  }
  return out;
}

// The deepest nesting of brackets outside strings.
size_t nestingDepth(std::string_view s) {
  size_t depth = 0;
  size_t deepest = 0;
  bool inString = false;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (inString) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '{' || c == '[') {
      if (++depth > deepest) deepest = depth;
    } else if ((c == '}' || c == ']') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

// What nlohmann makes of a message, gathered through its SAX interface so
// that the checks on type and code follow the agent's reading of them.
class Oracle : public nlohmann::json_sax<nlohmann::json> {
 public:
  enum class Top { Unknown, Object, Null, Other };
  enum class Field { None, Type, Code };

  Top top = Top::Unknown;
  bool fieldOfWrongKind = false;  // a number, boolean, object or array under type or code
  bool ambiguousKeys = false;     // type or code repeated, or spelled in another case
  bool numberOverflow = false;
  bool hasType = false;
  bool hasCode = false;
  std::string type;
  std::string code;

  bool null() override { return scalar(false, nullptr); }
  bool boolean(bool) override { return scalar(true, nullptr); }
  bool number_integer(number_integer_t) override { return scalar(true, nullptr); }
  bool number_unsigned(number_unsigned_t) override { return scalar(true, nullptr); }
  bool number_float(number_float_t, const string_t&) override { return scalar(true, nullptr); }
  bool string(string_t& value) override { return scalar(false, &value); }
  bool binary(binary_t&) override { return scalar(true, nullptr); }

  bool start_object(std::size_t) override {
    if (depth_ == 0) top = Top::Object;
    openContainer();
    return true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    if (depth_ == 0) top = Top::Other;
    openContainer();
    return true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }

  bool key(string_t& name) override {
    if (depth_ != 1) return true;
    pending_ = Field::None;
    for (auto [word, field, count] :
         {std::tuple{"type", Field::Type, &typeKeys_}, std::tuple{"code", Field::Code, &codeKeys_}}) {
      if (!equalsIgnoringAsciiCase(name, word)) continue;
      if (name != word || ++*count > 1) ambiguousKeys = true;
      pending_ = field;
    }
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) override {
    numberOverflow = error.id == 406;
    return false;
  }

 private:
  void openContainer() {
    if (depth_ == 1 && pending_ != Field::None) fieldOfWrongKind = true;
    pending_ = Field::None;
    ++depth_;
  }

  bool scalar(bool wrongKindForField, string_t* text) {
    if (depth_ == 0) top = text == nullptr && !wrongKindForField ? Top::Null : Top::Other;
    if (depth_ == 1 && pending_ != Field::None) {
      if (wrongKindForField) fieldOfWrongKind = true;
      if (text != nullptr) {
        (pending_ == Field::Type ? type : code) = *text;
        (pending_ == Field::Type ? hasType : hasCode) = true;
      }
    }
    pending_ = Field::None;
    return true;
  }

  size_t depth_ = 0;
  Field pending_ = Field::None;
  int typeKeys_ = 0;
  int codeKeys_ = 0;
};

constexpr size_t kMaxNesting = 10000;

void compareWithGeneralParser(std::string_view input, bool accepted, const InMessage& msg) {
  if (nestingDepth(input) > kMaxNesting) return;
  const std::string adjusted = withLoneSurrogatesReplaced(input);
  Oracle oracle;
  const bool parsed = nlohmann::json::sax_parse(adjusted.begin(), adjusted.end(), &oracle);
  if (oracle.numberOverflow || oracle.ambiguousKeys) return;

  const bool startsWithBom = input.substr(0, 3) == "\xEF\xBB\xBF";
  const bool hasNul = input.find('\0') != std::string_view::npos;
  const bool shouldAccept = parsed && !startsWithBom && !hasNul && !oracle.fieldOfWrongKind &&
                            (oracle.top == Oracle::Top::Object || oracle.top == Oracle::Top::Null);
  if (accepted != shouldAccept)
    fail(accepted ? "accepted what the general parser refuses" : "refused what the general parser accepts",
         input);
  if (!accepted) return;
  if (msg.Type != (oracle.hasType ? oracle.type : "")) fail("type differs", input);
  if (msg.Code != (oracle.hasCode ? oracle.code : "")) fail("code differs", input);
}

// Any bytes a program prints must reach the page as JSON that both decoders
// read back to the same text, with invalid bytes as U+FFFD.
void checkEncodingRoundTrip(std::string_view bytes) {
  const std::string expected = fuzz::replaceInvalidUtf8(bytes);
  const std::string wire = encode(OutMessage{std::string(bytes), "x", {}, {}, 0});
  if (!fuzz::isValidUtf8(wire)) fail("encoded message is not valid UTF-8", bytes);
  InMessage back;
  if (!decode(wire, back) || back.Type != expected)
    fail("own decoder does not read the encoding back", bytes);
  const nlohmann::json parsed = nlohmann::json::parse(wire, nullptr, false);
  if (parsed.is_discarded() || parsed["type"] != expected || parsed["data"] != "x") {
    fail("general parser does not read the encoding back", bytes);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  InMessage msg;
  const bool accepted = decode(input, msg);
  if (!accepted && (!msg.Type.empty() || !msg.Code.empty()))
    fail("a refused message changed the record", input);
  if (!fuzz::isValidUtf8(msg.Type) || !fuzz::isValidUtf8(msg.Code))
    fail("decoded text is not valid UTF-8", input);

  if (fuzz::isValidUtf8(input)) compareWithGeneralParser(input, accepted, msg);
  checkEncodingRoundTrip(input.substr(0, 512));
  return 0;
}
