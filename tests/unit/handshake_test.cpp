/*
 * Pins down two parts of opening a WebSocket: which Origin values are let in, and how the client's
 * key is checked and answered. Origins are judged by a table of accepted values and near misses.
 * SHA-1 and Base64 are tested alone as well as through the accept value that combines them, so a
 * failure there shows which step broke.
 */
#include "handshake.hpp"

#include <gtest/gtest.h>

#include <string>

TEST(Origin, PlaygroundOriginsOnly) {
  struct Case {
    const char* origin;
    bool allowed;
  };
  // The text is compared as it stands: another scheme, upper case, a trailing slash or even the
  // default port is refused. Matching a prefix would not do, as port 30000 begins with 3000. For
  // preview hosts the part after the hyphen may be empty, but the hyphen itself is required.
  const Case cases[] = {
      {"http://localhost:3000", true},
      {"http://localhost:3001", true},
      {"https://playground.paro-lang.dev", true},
      {"https://paro-playground-.preview.paro-lang.dev", true},
      {"https://paro-playground-feature-x-1a2b.preview.paro-lang.dev", true},
      {"", false},
      {"null", false},
      {"http://localhost:3000/", false},
      {"http://localhost:30000", false},
      {"http://127.0.0.1:3000", false},
      {"http://LOCALHOST:3000", false},
      {"https://localhost:3000", false},
      {"https://playground.paro-lang.dev.attacker.example", false},
      {"https://playground.paro-lang.dev:443", false},
      {"http://paro-playground-x.preview.paro-lang.dev", false},
      {"https://paro-playground-x.preview.paro-lang.dev/", false},
      {"https://paro-playground.preview.paro-lang.dev", false},
      {"https://evil-paro-playground-x.preview.paro-lang.dev", false},
      {"https://paro-playground-.preview.paro-lang.dev.evil", false},
      {"https://paro-playground-x.evil.dev", false},
  };
  for (const Case& c : cases) EXPECT_EQ(allowed(c.origin), c.allowed) << c.origin;
}

namespace {

std::string hex(const std::array<uint8_t, 20>& digest) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t byte : digest) {
    // High half first, so 0xda becomes "da".
    out.push_back(digits[byte >> 4]);
    out.push_back(digits[byte & 0xF]);
  }
  return out;
}

TEST(HandshakeKey, AcceptValueOfTheProtocolExample) {
  // The protocol hashes the key's text as sent, joined with a fixed GUID, not the 16 bytes it
  // decodes to. The 20-byte digest then takes 28 Base64 characters.
  EXPECT_EQ(ws::websocketAccept("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(HandshakeKey, Sha1TestVectors) {
  EXPECT_EQ(hex(ws::sha1("")), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  EXPECT_EQ(hex(ws::sha1("abc")), "a9993e364706816aba3e25717850c26c9cd0d89d");
  // 56 bytes: the length no longer fits in the first block.
  EXPECT_EQ(hex(ws::sha1("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq")),
            "84983e441c3bd26ebaae4aa1f95129e5e54670f1");
  // A million bytes are exactly 15625 blocks of 64, so the padding needs a block of its own.
  EXPECT_EQ(hex(ws::sha1(std::string(1000000, 'a'))), "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
}

TEST(HandshakeKey, Base64TestVectors) {
  // One, two and three bytes give two, one and no padding characters. The bytes above 0x7f catch
  // sign extension where char is signed.
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},        {"f", "Zg=="},          {"fo", "Zm8="},
      {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"}, {"\xff\xfe\xfd", "//79"},
  };
  for (const auto& [plain, encoded] : cases) EXPECT_EQ(ws::base64Encode(plain), encoded);
}

TEST(HandshakeKey, ClientKeyMustBeBase64Of16Bytes) {
  // 16 bytes are 128 bits: 21 characters of 6 bits, 2 bits in the 22nd, then "==". Only the top 2
  // bits of that 22nd character count, so Q (010000) and R (010001) decode alike. Length alone is
  // not enough, since 18 bytes also take 24 characters.
  const std::pair<const char*, bool> cases[] = {
      {"dGhlIHNhbXBsZSBub25jZQ==", true},
      {"AAAAAAAAAAAAAAAAAAAAAA==", true},
      {"+/+/+/+/+/+/+/+/+/+/+w==", true},
      {"dGhlIHNhbXBsZSBub25jZR==", true},  // stray low bits are ignored, as decoders do
      {"", false},
      {"dGhlIHNhbXBsZSBub25jZQ=", false},
      {"dGhlIHNhbXBsZSBub25jZQ", false},
      {"dGhlIHNhbXBsZSBub25jZQ===", false},
      {"dGhlIHNhbXBsZSBub25jZQA=", false},      // 17 bytes
      {"AAAAAAAAAAAAAAAAAAAAAAAA", false},      // 18 bytes
      {"AAAAAAAAAAAAAAAAAAAAAAAAAAA=", false},  // 20 bytes
      {"AAAAAAAAAAAAAAAAAAAAA===", false},
      {"dGhlIHNhbXBsZSBub25jZ===", false},
      {"dGhlIHNhbXBsZSBub25j-_==", false},  // URL-safe alphabet
      {" dGhlIHNhbXBsZSBub25jZQ==", false},
      {"dGhlIHNhbXBs\r\nZSBub25jZQ==", false},
      {"dGhlIHNhbXBsZSBub2 jZQ==", false},
  };
  for (const auto& [key, valid] : cases) EXPECT_EQ(ws::isValidClientKey(key), valid) << key;
}

}  // namespace
