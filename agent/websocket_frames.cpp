#include "websocket_frames.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

namespace ws {
namespace {

constexpr uint8_t kFinBit = 0x80;
constexpr uint8_t kReservedBits = 0x70;
constexpr uint8_t kOpcodeBits = 0x0F;
constexpr uint8_t kMaskBit = 0x80;
constexpr uint8_t kLengthBits = 0x7F;
constexpr uint8_t kLength16 = 126;
constexpr uint8_t kLength64 = 127;
constexpr size_t kMaxControlPayload = 125;

// Consumed bytes are dropped from the front of the buffer once there are this
// many of them, so a long stream does not keep everything it ever received.
constexpr size_t kCompactThreshold = 64 * 1024;

// Room for a data frame's payload is reserved from its announced length, up
// to this much. The length is the client's word only: on Windows a
// reservation is committed memory, so a few connections announcing huge
// frames they never send could otherwise exhaust it and bring the agent
// down. A larger message grows as its bytes actually arrive.
constexpr uint64_t kMaxReservation = 1024 * 1024;

bool isKnownOpcode(uint8_t opcode) {
  switch (opcode) {
    case kContinuation:
    case kText:
    case kBinary:
    case kClose:
    case kPing:
    case kPong:
      return true;
    default:
      return false;
  }
}

bool isControl(uint8_t opcode) { return (opcode & 0x8) != 0; }

// The codes a peer may put in a close frame: the defined ones minus those
// reserved for local use (1004, 1005, 1006, 1015), plus the registered and
// private ranges.
bool isValidReceivedCloseCode(uint16_t code) {
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) || (code >= 3000 && code <= 4999);
}

uint8_t byteAt(std::string_view bytes, size_t index) { return static_cast<uint8_t>(bytes[index]); }

uint64_t readBigEndian(std::string_view bytes, size_t start, size_t count) {
  uint64_t value = 0;
  for (size_t i = 0; i < count; ++i) value = (value << 8) | byteAt(bytes, start + i);
  return value;
}

void appendBigEndian(std::string& out, uint64_t value, size_t count) {
  for (size_t i = count; i-- > 0;) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// XORs data with the mask, starting offset bytes into the mask. Works on eight
// bytes at a time: large messages spend most of their reading time here.
void unmask(char* data, size_t size, const std::array<uint8_t, 4>& mask, size_t offset) {
  std::array<uint8_t, 8> pattern{};
  for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = mask[(offset + i) % 4];
  uint64_t key = 0;
  std::memcpy(&key, pattern.data(), sizeof key);

  size_t i = 0;
  for (; i + 8 <= size; i += 8) {
    uint64_t word = 0;
    std::memcpy(&word, data + i, sizeof word);
    word ^= key;
    std::memcpy(data + i, &word, sizeof word);
  }
  for (; i < size; ++i) {
    data[i] = static_cast<char>(static_cast<uint8_t>(data[i]) ^ pattern[i % 8]);
  }
}

std::string controlFrame(Opcode opcode, std::string_view payload) {
  std::string frame;
  appendFrame(frame, opcode, payload.size(), [&](std::string& out) { out.append(payload); });
  return frame;
}

}  // namespace

// ---- FrameReader ----

void FrameReader::feed(std::string_view bytes) {
  if (finished_) return;  // nothing after a close or an error is ever read
  if (pos_ == buffer_.size()) {
    buffer_.clear();
    pos_ = 0;
  } else if (pos_ >= kCompactThreshold) {
    buffer_.erase(0, pos_);
    pos_ = 0;
  }
  buffer_.append(bytes);
}

ReadEvent FrameReader::next() {
  while (!finished_) {
    if (!inFrame_) {
      std::string_view error = readHeader();
      if (!error.empty()) return fail(error);
      if (!inFrame_) return {};
    }

    if (isControl(frame_.opcode)) {
      // Control payloads are at most 125 bytes: wait for all of them.
      if (available() < frame_.remaining) return {};
      std::string payload = buffer_.substr(pos_, static_cast<size_t>(frame_.remaining));
      pos_ += payload.size();
      unmask(payload.data(), payload.size(), frame_.mask, 0);
      inFrame_ = false;
      if (std::optional<ReadEvent> event = controlEvent(std::move(payload))) return *event;
      continue;
    }

    appendMessageBytes();
    if (frame_.remaining > 0) return {};
    inFrame_ = false;
    if (frame_.fin) {
      inMessage_ = false;
      ReadEvent event;
      event.kind = ReadEvent::Message;
      event.payload = std::move(message_);
      message_.clear();
      return event;
    }
  }
  return {};
}

std::string_view FrameReader::readHeader() {
  if (available() < 2) return {};
  const std::string_view bytes(buffer_.data() + pos_, available());
  const uint8_t first = byteAt(bytes, 0);
  const uint8_t second = byteAt(bytes, 1);
  const bool fin = (first & kFinBit) != 0;
  const uint8_t opcode = first & kOpcodeBits;
  const uint8_t length7 = second & kLengthBits;

  // Everything decidable from the first two bytes is checked before waiting
  // for the rest of the header.
  if ((first & kReservedBits) != 0) return "reserved bits set";
  if (!isKnownOpcode(opcode)) return "unknown opcode";
  if ((second & kMaskBit) == 0) return "unmasked client frame";
  if (isControl(opcode)) {
    if (!fin) return "fragmented control frame";
    if (length7 > kMaxControlPayload) return "control frame too long";
  } else if (opcode == kContinuation && !inMessage_) {
    return "continuation without a message";
  } else if (opcode != kContinuation && inMessage_) {
    return "new message inside a fragmented one";
  }

  const size_t lengthBytes = length7 == kLength16 ? 2 : length7 == kLength64 ? 8 : 0;
  const size_t headerSize = 2 + lengthBytes + 4;
  if (bytes.size() < headerSize) return {};

  uint64_t length = length7;
  if (lengthBytes > 0) length = readBigEndian(bytes, 2, lengthBytes);
  if ((length >> 63) != 0) return "invalid frame length";

  frame_.opcode = opcode;
  frame_.fin = fin;
  frame_.remaining = length;
  for (size_t i = 0; i < 4; ++i) frame_.mask[i] = byteAt(bytes, 2 + lengthBytes + i);
  frame_.maskOffset = 0;
  pos_ += headerSize;
  inFrame_ = true;
  if (!isControl(opcode)) {
    inMessage_ = true;
    reserveForPayload(length);
  }
  return {};
}

void FrameReader::reserveForPayload(uint64_t length) {
  message_.reserve(message_.size() + static_cast<size_t>(std::min(length, kMaxReservation)));
}

// Moves whatever part of the current data frame has arrived into message_, so
// that a large message is held once rather than in the buffer and again in
// the message.
void FrameReader::appendMessageBytes() {
  const size_t count = static_cast<size_t>(std::min<uint64_t>(frame_.remaining, available()));
  if (count == 0) return;
  const size_t start = message_.size();
  message_.append(buffer_, pos_, count);
  unmask(message_.data() + start, count, frame_.mask, frame_.maskOffset);
  pos_ += count;
  frame_.remaining -= count;
  frame_.maskOffset = (frame_.maskOffset + count) % 4;
}

// The event for a whole control frame, or nothing for a pong.
std::optional<ReadEvent> FrameReader::controlEvent(std::string payload) {
  ReadEvent event;
  switch (frame_.opcode) {
    case kPing:
      event.kind = ReadEvent::Ping;
      event.payload = std::move(payload);
      return event;
    case kClose:
      if (payload.size() == 1) return fail("close frame too short");
      if (payload.size() >= 2) {
        const auto code = static_cast<uint16_t>(readBigEndian(payload, 0, 2));
        if (!isValidReceivedCloseCode(code)) return fail("invalid close code");
        event.hasCode = true;
        event.code = code;
      }
      event.kind = ReadEvent::Close;
      finished_ = true;
      return event;
    default:  // pong: nobody waits for one
      return std::nullopt;
  }
}

ReadEvent FrameReader::fail(std::string_view reason) {
  finished_ = true;
  ReadEvent event;
  event.kind = ReadEvent::ProtocolError;
  event.payload = reason;
  return event;
}

// ---- Writer ----

size_t frameHeaderSize(uint64_t payloadLength) {
  if (payloadLength <= kMaxControlPayload) return 2;
  if (payloadLength <= 0xFFFF) return 4;
  return 10;
}

void putFrameHeader(char* at, Opcode opcode, uint64_t payloadLength) {
  const size_t headerSize = frameHeaderSize(payloadLength);
  at[0] = static_cast<char>(kFinBit | opcode);
  if (headerSize == 2) {
    at[1] = static_cast<char>(payloadLength);
    return;
  }
  at[1] = static_cast<char>(headerSize == 4 ? kLength16 : kLength64);
  for (size_t i = headerSize; i-- > 2;) {
    at[i] = static_cast<char>(payloadLength & 0xFF);
    payloadLength >>= 8;
  }
}

std::string pongFrame(std::string_view payload) {
  return controlFrame(kPong, payload.substr(0, kMaxControlPayload));
}

std::string closeFrame(bool hasCode, uint16_t code, std::string_view reason) {
  if (!hasCode) return controlFrame(kClose, {});
  std::string payload;
  appendBigEndian(payload, code, 2);
  // A control frame holds 125 bytes; our own reasons are short ASCII texts,
  // so cutting here never splits a character of theirs.
  payload.append(reason.substr(0, kMaxControlPayload - 2));
  return controlFrame(kClose, payload);
}

}  // namespace ws
