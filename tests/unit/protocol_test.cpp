/*
 * Checks the message codec in both directions: encode, appendEncoded and appendJsonString turn
 * fields or raw bytes into JSON text, and decode fills an InMessage from such text. Most tests
 * walk a table of inputs with the expected result, while others move one special piece of text
 * through the offsets of a longer string. For arbitrary bytes the expected text comes from
 * replaceInvalidUtf8, a separate model of how malformed UTF-8 is repaired. With nlohmann JSON
 * available, a second parser also reads the encoded messages, which exposes a mistake that encoder
 * and decoder might share. Tests build their own messages and buffers and share just constant
 * tables, so they do not depend on running order.
 */
#include "protocol.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#ifdef HAVE_NLOHMANN_JSON
#include <nlohmann/json.hpp>
#endif

using namespace std::string_literals;

namespace {

const std::string kReplacement = "\xEF\xBF\xBD";  // U+FFFD in UTF-8

// Reserves the final size at once, because the huge-text test repeats a line a million times and
// would otherwise copy the growing buffer again and again.
std::string repeat(std::string_view piece, size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (size_t i = 0; i < times; ++i) out.append(piece);
  return out;
}

// What a reader of the encoded text must get back: s with every byte that is
// not part of well-formed UTF-8 replaced by U+FFFD. Written from code-point
// arithmetic rather than byte ranges so that it checks the codec
// independently.
std::string replaceInvalidUtf8(std::string_view s) {
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    const auto lead = static_cast<unsigned char>(s[i]);
    // Stays 0 for a stray continuation byte (0x80 to 0xBF) and for 0xF8 and above, which marks the
    // byte as no possible start of a sequence.
    size_t length = 0;
    uint32_t codePoint = 0;
    if (lead < 0x80) {
      length = 1;
      codePoint = lead;
    } else if ((lead & 0xE0) == 0xC0) {
      length = 2;
      codePoint = lead & 0x1Fu;
    } else if ((lead & 0xF0) == 0xE0) {
      length = 3;
      codePoint = lead & 0x0Fu;
    } else if ((lead & 0xF8) == 0xF0) {
      length = 4;
      codePoint = lead & 0x07u;
    }
    // The length check must come before the loop: it keeps s[i + k] inside the text when a
    // sequence is cut off at the end.
    bool valid = length != 0 && i + length <= s.size();
    for (size_t k = 1; valid && k < length; ++k) {
      const auto next = static_cast<unsigned char>(s[i + k]);
      // A byte that is not a continuation byte clears valid, and the loop condition then stops
      // before the next one is read.
      valid = (next & 0xC0) == 0x80;
      codePoint = (codePoint << 6) | (next & 0x3Fu);
    }
    // Indexed by sequence length, so the first two entries are mere fillers. A value below its
    // entry was written with more bytes than it needs: C0 AF decodes to 0x2F, which is less than
    // 0x80, and is refused as overlong.
    const uint32_t smallestForLength[] = {0, 0, 0x80, 0x800, 0x10000};
    valid = valid && codePoint >= smallestForLength[length] && codePoint <= 0x10FFFF &&
            !(codePoint >= 0xD800 && codePoint <= 0xDFFF);
    if (valid) {
      out.append(s.substr(i, length));
      i += length;
    } else {
      // Steps over one byte, not the claimed length, so the bytes behind a bad lead get their own
      // chance. ED A0 80 yields three replacements, while E4 followed by an intact letter yields
      // one replacement and then the letter.
      out.append(kReplacement);
      ++i;
    }
  }
  return out;
}

// Strings with arbitrary bytes: every single byte, and a deterministic
// pseudo-random mix of random bytes and fragments that sit on the edges of
// UTF-8 and of the escaping rules.
std::vector<std::string> arbitraryByteStrings() {
  std::vector<std::string> strings;
  // The count-and-character constructor makes one-byte strings, including one that holds a single
  // NUL.
  for (int b = 0; b < 256; ++b) strings.emplace_back(1, static_cast<char>(b));
  // Several entries sit next to a limit: E2 80 A7 comes just before U+2028, ED 9F BF is the last
  // code point before the surrogates, and F4 8F BF BF is U+10FFFF with F4 90 80 80 one past it.
  // The NUL entry needs the s suffix, since a plain literal would convert to an empty string.
  const std::string fragments[] = {
      "한",
      "\xF0\x9F\x98\x80",
      "\xE2\x80\xA8",
      "\xE2\x80\xA9",
      "\xE2\x80\xA7",
      "\xED\x9F\xBF",
      "\xED\xA0\x80",
      "\xEF\xBF\xBD",
      "\xC0\x80",
      "\xC2\x80",
      "\xF4\x8F\xBF\xBF",
      "\xF4\x90\x80\x80",
      "\xF0\x8F\xBF\xBF",
      "\xE4\xB8",
      "<",
      ">",
      "&",
      "\"",
      "\\",
      "\x1b",
      "\x7f",
      "\n",
      "\t",
      "\0"s,
      "plain text of some length",
  };
  std::minstd_rand random(20240611);  // fixed seed: the same sweep on every run
  for (int n = 0; n < 3000; ++n) {
    std::string s;
    // Gives 0 to 39 pieces, so empty strings can occur as well; tests that use these strings must
    // allow for a field being left out.
    const size_t pieces = random() % 40;
    for (size_t p = 0; p < pieces; ++p) {
      if (random() % 2 == 0) {
        // Neighbouring pieces may join into something new: the truncated fragment E4 B8 followed
        // by a random byte from 0x80 to 0xBF becomes a valid character. Expected results therefore
        // have to be computed from the finished string, not piece by piece.
        s.push_back(static_cast<char>(random() % 256));
      } else {
        s.append(fragments[random() % std::size(fragments)]);
      }
    }
    strings.push_back(std::move(s));
  }
  return strings;
}

// ---------------------------------------------------------------------------
// Encoding

TEST(EncodeTest, WritesKeysInOrderAndLeavesOutEmptyFields) {
  struct Case {
    OutMessage msg;
    std::string wire;
  };
  // The initializers fill Type, Data, Errors, ExePath and Code in that order. The type key is
  // written even when empty, whereas a Code of 0 leaves no trace on the wire. INT64_MIN has no
  // positive counterpart, so it catches a writer that negates first, and 4294967295 catches one
  // that narrows to 32 bits. The last row needs the json delimiter because its text contains a
  // closing parenthesis followed by a quote, which would end a plain raw literal.
  const Case cases[] = {
      {{"run_exit", "", "", "", 0}, R"({"type":"run_exit"})"},
      {{"run_exit", "", "", "", 3}, R"({"type":"run_exit","code":3})"},
      {{"run_exit", "", "", "", -1}, R"({"type":"run_exit","code":-1})"},
      {{"run_exit", "", "", "", INT64_MIN}, R"({"type":"run_exit","code":-9223372036854775808})"},
      {{"run_exit", "", "", "", 4294967295}, R"({"type":"run_exit","code":4294967295})"},
      {{"compile_error", "", "", "", 0}, R"({"type":"compile_error"})"},
      {{"", "", "", "", 0}, R"({"type":""})"},
      {{"stdout", "hi\n", "", "", 0}, R"({"type":"stdout","data":"hi\n"})"},
      {{"t", "d", "e", "p", 7}, R"({"type":"t","data":"d","errors":"e","exe_path":"p","code":7})"},
      {{"t", "", "e", "", 0}, R"({"type":"t","errors":"e"})"},
      {{"compile_success", "컴파일 성공 (0.25초)", "", R"(C:\Temp\paro-playground\playground.exe)", 0},
       R"json({"type":"compile_success","data":"컴파일 성공 (0.25초)","exe_path":"C:\\Temp\\paro-playground\\playground.exe"})json"},
  };
  for (const Case& c : cases) EXPECT_EQ(encode(c.msg), c.wire);
}

// Both append functions must add to the buffer without clearing it, so that a caller can build a
// larger text in one string.
TEST(EncodeTest, AppendsAfterExistingContent) {
  std::string out = "head:";
  appendEncoded(out, OutMessage{.Type = "pong"});
  appendJsonString(out, "x\"");
  EXPECT_EQ(out, R"(head:{"type":"pong"}"x\"")");
}

// Pairs input bytes with the JSON text expected for them; used by the escape table and by the
// offset sweep.
struct EscapeCase {
  std::string raw;
  std::string escaped;  // without the surrounding quotes
};

const EscapeCase kEscapeCases[] = {
    {"plain ascii ~!@#$%^*()", "plain ascii ~!@#$%^*()"},
    {R"(say "hi" \ bye)", R"(say \"hi\" \\ bye)"},
    {"\b\f\n\r\t", R"(\b\f\n\r\t)"},
    {"\0\x01\x1b\x1f"s, R"(\u0000\u0001\u001b\u001f)"},
    {"\x7f", "\x7f"},
    {"a<b&c>d", R"(a\u003cb\u0026c\u003ed)"},
    {"a\xE2\x80\xA8"
     "b\xE2\x80\xA9"
     "c",
     R"(a\u2028b\u2029c)"},
    {"\xE2\x80\xA7\xE2\x80\xAA", "\xE2\x80\xA7\xE2\x80\xAA"},  // neighbours of the separators
    {"컴파일된 파일이 없습니다\n", R"(컴파일된 파일이 없습니다\n)"},
    {"é \xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF \xEF\xBF\xBD", "é \xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF \xEF\xBF\xBD"},
    {R"(C:\Users\홍길동\AppData\Local\Temp\playground.exe)",
     R"(C:\\Users\\홍길동\\AppData\\Local\\Temp\\playground.exe)"},
    // Each byte outside well-formed UTF-8 becomes one escape of its own.
    {"a\x80z", R"(a\ufffdz)"},
    {"\xFF\xFE", R"(\ufffd\ufffd)"},
    {"\xC0\xAF", R"(\ufffd\ufffd)"},                      // overlong '/'
    {"\xE0\x80\xAF", R"(\ufffd\ufffd\ufffd)"},            // overlong, three bytes
    {"\xF0\x8F\xBF\xBF", R"(\ufffd\ufffd\ufffd\ufffd)"},  // overlong, four bytes
    {"\xED\xA0\x80", R"(\ufffd\ufffd\ufffd)"},            // encoded surrogate
    {"\xF4\x90\x80\x80", R"(\ufffd\ufffd\ufffd\ufffd)"},  // above U+10FFFF
    {"\xF5\x80\x80\x80", R"(\ufffd\ufffd\ufffd\ufffd)"},
    {"a\xE4\xB8", R"(a\ufffd\ufffd)"},  // truncated at the end
    {"\xE4\xB8"
     "A",
     R"(\ufffd\ufffdA)"},  // truncated before ASCII
    {"\xF0\x9F\x98!", R"(\ufffd\ufffd\ufffd!)"},
    {"\xE4한", R"(\ufffd한)"},  // a broken lead spoils only itself
    {"\xC3\xC3\xA9", R"(\ufffdé)"},
};

TEST(EncodeTest, EscapesEachClassOfByte) {
  for (const EscapeCase& c : kEscapeCases) {
    std::string out;
    appendJsonString(out, c.raw);
    // appendJsonString writes the surrounding quotes itself, so they are added to the expected
    // text here. PrintToString keeps unprintable bytes readable in a failure message.
    EXPECT_EQ(out, "\"" + c.escaped + "\"") << "raw: " << testing::PrintToString(c.raw);
  }
}

// The escaper skips clean text in blocks; a byte needing an escape must be
// found at any offset within and across those blocks.
TEST(EncodeTest, FindsSpecialBytesAtEveryOffset) {
  // The Korean letter needs no escape; it is here to show that a three-byte character stays whole
  // when it straddles the edge of a block.
  const EscapeCase specials[] = {
      {"\"", R"(\")"},
      {"\x01", R"(\u0001)"},
      {"&", R"(\u0026)"},
      {">", R"(\u003e)"},
      {"\x80", R"(\ufffd)"},
      {"한", "한"},
      {"\xE2\x80\xA9", R"(\u2029)"},
  };
  for (const EscapeCase& special : specials) {
    for (size_t length = 0; length < 20; ++length) {
      // Here length counts the filler characters and at says how many of them come first.
      // Including at == length puts the special text at the very end too, and the offsets reach
      // 19, past the edges of 8-byte and 16-byte blocks.
      for (size_t at = 0; at <= length; ++at) {
        const std::string before(at, 'x');
        const std::string after(length - at, 'y');
        std::string out;
        appendJsonString(out, before + special.raw + after);
        EXPECT_EQ(out, "\"" + before + special.escaped + after + "\"");
      }
    }
  }
}

// Whatever bytes a program prints, the message must read back as the same
// text with only the invalid bytes replaced.
TEST(EncodeTest, DecoderReadsBackWhatWasEncoded) {
  for (const std::string& s : arbitraryByteStrings()) {
    // A fresh message for each string, since decode keeps the old value of a field that the input
    // does not set.
    InMessage msg;
    ASSERT_TRUE(decode(encode(OutMessage{.Type = s}), msg)) << testing::PrintToString(s);
    EXPECT_EQ(msg.Type, replaceInvalidUtf8(s)) << testing::PrintToString(s);
  }
}

#ifdef HAVE_NLOHMANN_JSON
// A missing key or a value of another kind becomes nullopt, which compares unequal to any expected
// text. The check then fails cleanly, where calling get on the wrong kind would throw.
std::optional<std::string> stringMember(const nlohmann::json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// A general, strict JSON parser (it rejects invalid UTF-8 and raw control
// bytes) must read every message as an object holding the intended texts.
TEST(EncodeTest, GeneralJsonParserReadsTheIntendedTexts) {
  const std::vector<std::string> strings = arbitraryByteStrings();
  for (size_t i = 0; i < strings.size(); ++i) {
    const std::string& s = strings[i];
    // Pairs each string with a different one, wrapping at the end of the list: index 0 goes with
    // 3, and index 465 with 3258 % 3256 = 2. No string meets itself, because that would need 6i +
    // 3 to be a multiple of 3256, and an odd number cannot be a multiple of an even one.
    const std::string& other = strings[(i * 7 + 3) % strings.size()];
    // The prefix x keeps ExePath from being empty, so its key can be expected in every message.
    // Joining s and other in Errors may complete a character across the seam. Code runs from -100
    // upward and is 0 at index 100, which covers negative, omitted and positive values.
    const OutMessage msg{.Type = s,
                         .Data = other,
                         .Errors = s + other,
                         .ExePath = "x" + s,
                         .Code = static_cast<int64_t>(i) - 100};
    const std::string wire = encode(msg);
    // With exceptions turned off, a syntax error gives a discarded value, which is not an object
    // and so fails the next assertion with the offending text shown.
    const nlohmann::json parsed = nlohmann::json::parse(wire, nullptr, /*allow_exceptions=*/false);
    ASSERT_TRUE(parsed.is_object()) << testing::PrintToString(wire);
    EXPECT_EQ(stringMember(parsed, "type"), replaceInvalidUtf8(msg.Type));
    EXPECT_EQ(stringMember(parsed, "exe_path"), replaceInvalidUtf8(msg.ExePath));
    if (msg.Data.empty()) {
      EXPECT_FALSE(parsed.contains("data"));
    } else {
      EXPECT_EQ(stringMember(parsed, "data"), replaceInvalidUtf8(msg.Data));
    }
    if (msg.Errors.empty()) {
      EXPECT_FALSE(parsed.contains("errors"));
    } else {
      EXPECT_EQ(stringMember(parsed, "errors"), replaceInvalidUtf8(msg.Errors));
    }
    if (msg.Code == 0) {
      EXPECT_FALSE(parsed.contains("code"));
    } else {
      // Code is not 0 in this branch, so the fallback of 0 turns a missing key into a failure.
      EXPECT_EQ(parsed.value("code", int64_t{0}), msg.Code);
    }
    // Safe to embed in HTML and JavaScript source as it stands.
    EXPECT_EQ(wire.find_first_of("<>&"), std::string::npos) << testing::PrintToString(wire);
    // The line separators U+2028 and U+2029 are legal inside JSON strings, but older JavaScript
    // treats them as line ends within a string literal, so they must appear as escapes.
    EXPECT_EQ(wire.find("\xE2\x80\xA8"), std::string::npos);
    EXPECT_EQ(wire.find("\xE2\x80\xA9"), std::string::npos);
  }
}
#endif

// ---------------------------------------------------------------------------
// Decoding

struct DecodeCase {
  std::string input;
  bool accepted;
  std::string type;
  std::string code;
};

void expectDecodes(const std::vector<DecodeCase>& cases) {
  for (const DecodeCase& c : cases) {
    InMessage msg;
    const bool accepted = decode(c.input, msg);
    EXPECT_EQ(accepted, c.accepted) << "input: " << testing::PrintToString(c.input);
    // Fields are compared when the message was both accepted and meant to be. A wrong verdict has
    // already been reported above, and what a rejected message leaves in msg is not checked.
    if (accepted && c.accepted) {
      EXPECT_EQ(msg.Type, c.type) << "input: " << testing::PrintToString(c.input);
      EXPECT_EQ(msg.Code, c.code) << "input: " << testing::PrintToString(c.input);
    }
  }
}

TEST(DecodeTest, AcceptsOneObjectAndNothingElse) {
  // Besides an object, a lone null is accepted and sets nothing. Arrays, strings, numbers and
  // booleans are refused at the top level although they are well-formed JSON.
  expectDecodes({
      {R"({"type":"ping"})", true, "ping", ""},
      {" \t\r\n{ \"type\" : \"ping\" }  \n", true, "ping", ""},
      {R"({"type":"compile","code":"x := 1"})", true, "compile", "x := 1"},
      {"{}", true, "", ""},
      {"null", true, "", ""},
      {" null\n", true, "", ""},
      {R"({"type":"ping"} x)", false, "", ""},
      {R"({"type":"ping"}{})", false, "", ""},
      {R"({"type":"ping"},)", false, "", ""},
      {"{\"type\":\"ping\"}\f", false, "", ""},            // form feed is not JSON whitespace
      {"\xEF\xBB\xBF{\"type\":\"ping\"}", false, "", ""},  // byte order mark
      {"", false, "", ""},
      {"   ", false, "", ""},
      {"[1,2]", false, "", ""},
      {"[]", false, "", ""},
      {R"("ping")", false, "", ""},
      {"5", false, "", ""},
      {"true", false, "", ""},
      {"false", false, "", ""},
      {"nul", false, "", ""},
      {"null null", false, "", ""},
      {R"({"type":"ping")", false, "", ""},
      {R"({"type":"ping",})", false, "", ""},
      {R"({,})", false, "", ""},
      {R"({"type" "ping"})", false, "", ""},
      {R"({"type":})", false, "", ""},
      {R"({type:"ping"})", false, "", ""},
      {R"({'type':'ping'})", false, "", ""},
      {R"({"type":"ping)", false, "", ""},
      {R"({"x":{"a"})", false, "", ""},
  });
}

// Every kind of JSON value under a key that is ignored; the member after it
// shows that reading went on correctly.
TEST(DecodeTest, ChecksTheSyntaxOfIgnoredValues) {
  struct Case {
    std::string value;
    bool valid;
  };
  const Case cases[] = {
      {"0", true},
      {"-0", true},
      {"12", true},
      {"-12.50", true},
      {"1e5", true},
      {"1E+5", true},
      {"1.5e-05", true},
      {"true", true},
      {"false", true},
      {"null", true},
      {R"("")", true},
      {R"("\"\\\/\b\f\n\r\t\u00e9\uD800")", true},
      {"\"\x7f\xff\xfe\xc0\"", true},  // any byte from 0x7f up inside strings
      {"[]", true},
      {"{}", true},
      {R"([1,"a",{},[],null,-2.5e3])", true},
      {R"({"a":{"b":[true,{"c":null}]},"d":"e"})", true},
      {" [ 1 ,\t2 ,\n{ \"a\" : 1 } ]\r", true},
      {"01", false},
      {"1.", false},
      {"1.e5", false},
      {".5", false},
      {"-", false},
      {"-a", false},
      {"+1", false},
      {"1e", false},
      {"1e+", false},
      {"0x10", false},
      {"NaN", false},
      {"Infinity", false},
      {"tru", false},
      {"True", false},
      {"nulll", false},
      {"", false},
      {"[1,]", false},
      {"[,1]", false},
      {"[1 2]", false},
      {"[1}", false},
      {R"({"a":1])", false},
      {R"({"a"})", false},
      {R"({"a":})", false},
      {R"({"a":1,})", false},
      {R"({1:2})", false},
      {R"({'a':1})", false},
      {"[", false},
      {"]", false},
      {R"("\a")", false},
      {R"("\'")", false},
      {R"("\x41")", false},
      {R"("\u12")", false},
      {R"("\u12G4")", false},
      {R"("\U0041")", false},
      {"\"a\tb\"", false},  // control bytes must be escaped
      {"\"a\0b\""s, false},
      {"\"\x1f\"", false},
      {"\"\n\"", false},
      {"\xff", false},  // non-ASCII outside a string
      {"\xC2\xA0"
       "1",
       false},  // no-break space is not whitespace
  };
  for (const Case& c : cases) {
    InMessage msg;
    // The value is spliced in front of another member, so the reader has to stop exactly at its
    // end. An empty value gives {"x":,"type":"t"}, and the extra l of nulll stands where a comma
    // or closing brace is due.
    const std::string input = R"({"x":)" + c.value + R"(,"type":"t"})";
    const bool accepted = decode(input, msg);
    EXPECT_EQ(accepted, c.valid) << "value: " << testing::PrintToString(c.value);
    if (accepted) {
      EXPECT_EQ(msg.Type, "t");
    }
  }
}

TEST(DecodeTest, TakesStringsOrNullUnderTypeAndCode) {
  // A wrong kind of value under type or code rejects the whole message, but only for members of
  // the outermost object: the 5 under type inside more does no harm. When a key is repeated, a
  // later string replaces the earlier one and a later null does not, so "a" then null stays "a",
  // while "a" then "" ends up empty.
  expectDecodes({
      {R"({"type":5})", false, "", ""},
      {R"({"type":true})", false, "", ""},
      {R"({"type":{}})", false, "", ""},
      {R"({"type":{"type":"ping"}})", false, "", ""},
      {R"({"type":[]})", false, "", ""},
      {R"({"type":["ping"]})", false, "", ""},
      {R"({"code":1,"type":"compile"})", false, "", ""},
      {R"({"type":"compile","code":false})", false, "", ""},
      {R"({"type":5,)", false, "", ""},
      {R"({"type":"ping","x":[})", false, "", ""},  // a syntax error after good fields
      {R"({"type":null})", true, "", ""},
      {R"({"type":"compile","code":null})", true, "compile", ""},
      {R"({"type":"a","type":"b"})", true, "b", ""},
      {R"({"type":"a","type":null})", true, "a", ""},
      {R"({"type":"a","type":""})", true, "", ""},
      {R"({"type":"ping","extra":1,"more":{"type":5},"list":[{"code":[]}]})", true, "ping", ""},
      {R"({"exe_path":"a","data":"b","errors":"c"})", true, "", ""},
  });
}

TEST(DecodeTest, ReadsDataOnlyWhenItIsAString) {
  struct Case {
    std::string_view input;
    std::string_view type;
    std::string_view data;
  };
  // Data is treated more leniently than type and code: a value that is not a string is skipped and
  // the message is still accepted. It does not wipe an earlier string either, so "a" followed by 7
  // leaves "a".
  const Case cases[] = {
      {R"({"type":"hello","data":"batch"})", "hello", "batch"},
      {R"({"type":"run","DATA":"stdin"})", "run", "stdin"},
      {R"({"type":"run","data":5})", "run", ""},
      {R"({"type":"run","data":{"x":[1]}})", "run", ""},
      {R"({"type":"run","data":["stdin"]})", "run", ""},
      {R"({"type":"run","data":true})", "run", ""},
      {R"({"type":"run","data":null})", "run", ""},
      {R"({"type":"stdin","data":"a","data":7})", "stdin", "a"},
      {R"({"type":"stdin","data":"\u0041\n"})", "stdin", "A\n"},
  };
  for (const Case& c : cases) {
    InMessage msg;
    ASSERT_TRUE(decode(c.input, msg)) << c.input;
    EXPECT_EQ(msg.Type, c.type) << c.input;
    EXPECT_EQ(msg.Data, c.data) << c.input;
  }
  // The leniency covers the kind of value, not its syntax; an array that is never closed properly
  // still sinks the message.
  InMessage broken;
  EXPECT_FALSE(decode(R"({"type":"run","data":[})", broken));
}

TEST(DecodeTest, MatchesKeysExactlyOrWithoutAsciiCase) {
  expectDecodes({
      {R"({"TYPE":"ping"})", true, "ping", ""},
      {R"({"Type":"a","cOdE":"b"})", true, "a", "b"},
      {R"({"type":"PING"})", true, "PING", ""},  // values are never folded
      {R"({"TYPE":"a","type":"b"})", true, "b", ""},
      {R"({"type":"b","TYPE":"a"})", true, "a", ""},
      {R"({"code":"x","Code":null})", true, "", "x"},
      {R"({"\u0074ype":"a"})", true, "a", ""},
      {R"({"\u0054\u0059\u0050\u0045":"a","c\u006fde":"b"})", true, "a", "b"},
      {R"({"ty\"pe":"a"})", true, "", ""},
      {R"({"type\u0000":"a"})", true, "", ""},
      {R"({"type ":"a"})", true, "", ""},
      {R"({"typ":"a","codes":"b"})", true, "", ""},
      {R"({"ｔｙｐｅ":"a"})", true, "", ""},  // full-width letters do not fold
      {R"({"Typo":5})", true, "", ""},
  });
}

TEST(DecodeTest, DecodesStringContents) {
  struct Case {
    std::string json;  // between the quotes
    std::string text;
  };
  const Case cases[] = {
      {R"(\"\\\/\b\f\n\r\t)", "\"\\/\b\f\n\r\t"},
      {R"(\u0041\u00e9\uD55C)", "Aé한"},
      {R"(\u0000)", "\0"s},
      {R"(\ud83d\ude00)", "\xF0\x9F\x98\x80"},
      {R"(\uDBFF\uDFFF)", "\xF4\x8F\xBF\xBF"},
      {R"(\ud83d)", kReplacement},
      {R"(\ude00)", kReplacement},
      {R"(\ud83dx)", kReplacement + "x"},
      {R"(\ud83d\n)", kReplacement + "\n"},
      {R"(\ud83d\u0041)", kReplacement + "A"},
      {R"(\ud83d\ud83d\ude00)", kReplacement + "\xF0\x9F\x98\x80"},
      {R"(\ude00\ud83d)", kReplacement + kReplacement},
      {"한글 \xF0\x9F\x98\x80 \x7f \xE2\x80\xA8", "한글 \xF0\x9F\x98\x80 \x7f \xE2\x80\xA8"},
      {"a\xff"
       "b",
       "a" + kReplacement + "b"},
      {"\xC0\xAF", kReplacement + kReplacement},
      {"\xED\xA0\x80", repeat(kReplacement, 3)},
      {"\xF4\x90\x80\x80", repeat(kReplacement, 4)},
      {"\xE4\xB8", kReplacement + kReplacement},
      {"\xE4한", kReplacement + "한"},
  };
  for (const Case& c : cases) {
    InMessage msg;
    EXPECT_TRUE(decode(R"({"code":")" + c.json + R"("})", msg)) << testing::PrintToString(c.json);
    EXPECT_EQ(msg.Code, c.text) << testing::PrintToString(c.json);
  }
}

// The decoder skips clean text in blocks; escapes, invalid bytes and
// forbidden control bytes must be seen at any offset.
TEST(DecodeTest, FindsSpecialBytesAtEveryOffset) {
  struct Special {
    std::string json;
    std::optional<std::string> text;  // nullopt: the message is rejected
  };
  // The bare quote ends the string early, so whatever comes next, a filler y or the real closing
  // quote, is a syntax error. The raw 0x01 is refused because control bytes must be escaped.
  const Special specials[] = {
      {R"(\n)", "\n"}, {R"(\u00e9)", "é"},     {"\xFF", kReplacement},
      {"한", "한"},    {"\x01", std::nullopt}, {"\"", std::nullopt},
  };
  for (const Special& special : specials) {
    for (size_t length = 0; length < 20; ++length) {
      for (size_t at = 0; at <= length; ++at) {
        const std::string before(at, 'x');
        const std::string after(length - at, 'y');
        InMessage msg;
        const bool accepted = decode(R"({"code":")" + before + special.json + after + R"("})", msg);
        EXPECT_EQ(accepted, special.text.has_value()) << testing::PrintToString(special.json) << at;
        if (accepted && special.text) {
          EXPECT_EQ(msg.Code, before + *special.text + after);
        }
      }
    }
  }
}

TEST(DecodeTest, NullLeavesEarlierValuesAlone) {
  struct Case {
    std::string input;
    std::string type;
    std::string code;
  };
  const Case cases[] = {
      {"null", "old type", "old code"},
      {"{}", "old type", "old code"},
      {R"({"type":null,"code":null})", "old type", "old code"},
      {R"({"code":null,"type":"new"})", "new", "old code"},
  };
  for (const Case& c : cases) {
    // Fills Type, Code and Data, in that order, so that a field which decode does not touch shows
    // its old text. Code that reuses a message for several inputs has to reset it itself, or
    // values from the previous input remain.
    InMessage msg{"old type", "old code", "old data"};
    EXPECT_TRUE(decode(c.input, msg)) << c.input;
    EXPECT_EQ(msg.Type, c.type) << c.input;
    EXPECT_EQ(msg.Code, c.code) << c.input;
  }
}

// `levels` nested containers around a number, alternating arrays and objects
// when mixed.
std::string nestedValue(size_t levels, bool mixed) {
  std::string opening;
  std::string closing;
  for (size_t i = 0; i < levels; ++i) {
    const bool object = mixed && i % 2 == 1;
    opening += object ? R"({"k":)" : "[";
    closing += object ? "}" : "]";
  }
  // The closers were collected in opening order and have to come out innermost first. Reversing by
  // character works since each is a single character: three mixed levels give [{"k":[0]}].
  return opening + "0" + std::string(closing.rbegin(), closing.rend());
}

TEST(DecodeTest, AllowsTenThousandLevelsOfNesting) {
  // The top-level object is the first level.
  for (const bool mixed : {false, true}) {
    InMessage msg;
    // With the outer object, 9999 inner levels make exactly 10000, the deepest nesting accepted;
    // one more makes 10001 and must be refused.
    EXPECT_TRUE(decode(R"({"x":)" + nestedValue(9999, mixed) + R"(,"type":"ping"})", msg));
    EXPECT_EQ(msg.Type, "ping");
    EXPECT_FALSE(decode(R"({"x":)" + nestedValue(10000, mixed) + R"(,"type":"ping"})", msg));
  }
  InMessage msg;
  // A million open brackets must lead to an ordinary rejection; a reader that recursed without a
  // limit could run out of stack here.
  EXPECT_FALSE(decode(R"({"x":)" + std::string(1'000'000, '['), msg));
}

TEST(DecodeTest, DecodesAHugeSourceText) {
  const size_t lines = 1'000'000;  // about 30 MB
  // Here \t and \n are a real tab and line feed, while jsonLine below spells them as two-character
  // escapes; decoding the one must give the other.
  const std::string rawLine = "print(\"한글\t<ok>\");\n";
  const std::string jsonLine = R"(print(\"한글\t<ok>\");\n)";
  // Each piece contains an escaped quote, so skipping an ignored string also has to honour
  // escapes; taking that quote for the end would break the rest of the message.
  const std::string ignored = repeat("skip \\\" this ", lines);
  const std::string input =
      R"({"x":")" + ignored + R"(","type":"compile","code":")" + repeat(jsonLine, lines) + R"("})";
  InMessage msg;
  ASSERT_TRUE(decode(input, msg));
  EXPECT_EQ(msg.Type, "compile");
  EXPECT_TRUE(msg.Code == repeat(rawLine, lines));  // EXPECT_EQ would print 30 MB on failure
}

// Takes the escape of each byte on its own as the reference and expects the same inside a longer
// text. This shows agreement between the two situations; whether the escapes themselves are right
// is settled by the table tests.
TEST(EncodeTest, EveryAsciiByteEscapesInBlocksAsAlone) {
  for (int b = 0; b < 0x80; ++b) {
    const char c = static_cast<char>(b);
    std::string alone;
    // The explicit length of 1 lets the NUL byte through, which a view built from a C string would
    // drop.
    appendJsonString(alone, std::string_view(&c, 1));
    const std::string escaped = alone.substr(1, alone.size() - 2);
    // 15 and 16, and 31 and 32, lie on either side of the 16-byte and 32-byte marks, and 5 and 40
    // fall inside blocks.
    for (size_t position : {0u, 5u, 15u, 16u, 31u, 32u, 40u}) {
      std::string text(48, 'x');
      text[position] = c;
      // The tested byte takes one of the 48 places, which leaves 47 - position fillers behind it:
      // 40 before and 7 after for position 40.
      std::string expected =
          "\"" + std::string(position, 'x') + escaped + std::string(47 - position, 'x') + "\"";
      std::string out;
      appendJsonString(out, text);
      EXPECT_EQ(out, expected) << "byte " << b << " at " << position;
    }
  }
}

}  // namespace
