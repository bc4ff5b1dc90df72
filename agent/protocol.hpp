#pragma once
// The JSON messages between the playground page and the agent.
#include <cstdint>
#include <string>
#include <string_view>

// A request from the page. A fresh record is decoded for every message.
struct InMessage {
  std::string Type;
  std::string Code;
};

// A message to the page. Empty strings and a zero code are left out on the wire.
struct OutMessage {
  std::string Type;
  std::string Data;
  std::string Errors;
  std::string ExePath;
  int64_t Code = 0;
};

// Appends the compact JSON form of msg to out: keys in the order
// type, data, errors, exe_path, code; strings escaped so that the result is
// valid UTF-8 whatever bytes the fields hold.
void appendEncoded(std::string& out, const OutMessage& msg);
std::string encode(const OutMessage& msg);

// Appends s as a JSON string literal (with its quotes) using the escaping above.
void appendJsonString(std::string& out, std::string_view s);

// Decodes one incoming message. Returns false when the message must be
// dropped: not exactly one JSON value, not an object (null is accepted and
// leaves msg untouched), or a non-string, non-null value under type or code.
bool decode(std::string_view text, InMessage& msg);
