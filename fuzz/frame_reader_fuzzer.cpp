// The WebSocket frame reader and the frame writers.
//
// The reader: whatever bytes arrive, in whatever pieces the network cuts
// them into, it yields the same events as when they arrive at once, and
// nothing after a close or a protocol error. The writers: every frame they
// build has the shortest length form, and read back by the reader (masked,
// as a client would send it) gives what went in.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "websocket_frames.hpp"

namespace {

using ws::ReadEvent;

void fail(const char* what) {
  std::fprintf(stderr, "frame_reader_fuzzer: %s\n", what);
  std::abort();
}

bool sameEvent(const ReadEvent& a, const ReadEvent& b) {
  return a.kind == b.kind && a.payload == b.payload && a.hasCode == b.hasCode && a.code == b.code;
}

// Takes every event the reader has ready.
void drain(ws::FrameReader& reader, std::vector<ReadEvent>& events) {
  for (;;) {
    ReadEvent event = reader.next();
    if (event.kind == ReadEvent::NeedMore) return;
    const bool final = event.kind == ReadEvent::Close || event.kind == ReadEvent::ProtocolError;
    if (!events.empty() &&
        (events.back().kind == ReadEvent::Close || events.back().kind == ReadEvent::ProtocolError)) {
      fail("an event after a close or a protocol error");
    }
    events.push_back(std::move(event));
    if (final) {
      if (reader.next().kind != ReadEvent::NeedMore) fail("an event after a close or a protocol error");
      return;
    }
  }
}

std::vector<ReadEvent> readWhole(std::string_view stream) {
  ws::FrameReader reader;
  std::vector<ReadEvent> events;
  reader.feed(stream);
  drain(reader, events);
  return events;
}

// Cuts come from a small generator seeded by the input, so that a finding
// replays exactly.
std::vector<ReadEvent> readInPieces(std::string_view stream, uint32_t seed) {
  ws::FrameReader reader;
  std::vector<ReadEvent> events;
  uint32_t state = seed | 1;
  while (!stream.empty()) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    // Mostly small pieces, sometimes a large one.
    const size_t piece = state % 8 == 0 ? state % 4096 + 1 : state % 7 + 1;
    const size_t take = piece < stream.size() ? piece : stream.size();
    reader.feed(stream.substr(0, take));
    stream.remove_prefix(take);
    drain(reader, events);
  }
  drain(reader, events);
  return events;
}

// The server frame as a browser would have sent it: mask bit set, the key
// after the length, the payload masked.
std::string asClientFrame(std::string_view frame, uint32_t key) {
  const auto length7 = static_cast<uint8_t>(frame[1]);
  const size_t headerSize = 2 + (length7 == 126 ? 2 : length7 == 127 ? 8 : 0);
  std::string out(frame.substr(0, headerSize));
  out[1] = static_cast<char>(length7 | 0x80);
  const char mask[4] = {static_cast<char>(key >> 24), static_cast<char>(key >> 16),
                        static_cast<char>(key >> 8), static_cast<char>(key)};
  out.append(mask, 4);
  for (size_t i = headerSize; i < frame.size(); ++i)
    out.push_back(static_cast<char>(frame[i] ^ mask[(i - headerSize) % 4]));
  return out;
}

// The length a server frame header announces; fails on a longer form than needed.
uint64_t announcedLength(std::string_view header) {
  const auto length7 = static_cast<uint8_t>(header[1]);
  if ((length7 & 0x80) != 0) fail("a server frame is masked");
  if (length7 < 126) {
    if (header.size() != 2) fail("short length with extra header bytes");
    return length7;
  }
  const size_t bytes = length7 == 126 ? 2 : 8;
  if (header.size() != 2 + bytes) fail("header size does not match its length form");
  uint64_t length = 0;
  for (size_t i = 0; i < bytes; ++i) length = (length << 8) | static_cast<uint8_t>(header[2 + i]);
  if ((length7 == 126 && length < 126) || (length7 == 127 && length <= 0xFFFF))
    fail("length not in its shortest form");
  return length;
}

std::string textFrameHeader(uint64_t length) {
  std::string header(ws::frameHeaderSize(length), '\0');
  ws::putFrameHeader(header.data(), ws::kText, length);
  return header;
}

void checkWriters(FuzzedDataProvider& input) {
  const auto length = input.ConsumeIntegral<size_t>();
  const std::string header = textFrameHeader(length);
  if (static_cast<uint8_t>(header[0]) != 0x81) fail("text frame is not final text");
  if (announcedLength(header) != length) fail("text frame header announces another length");

  const uint32_t key = input.ConsumeIntegral<uint32_t>();
  const std::string payload = input.ConsumeRandomLengthString(70000);
  {
    ws::FrameReader reader;
    reader.feed(asClientFrame(textFrameHeader(payload.size()) + payload, key));
    const ReadEvent event = reader.next();
    if (event.kind != ReadEvent::Message || event.payload != payload) fail("text frame does not read back");
  }
  {
    // A frame built in place behind what is queued: its header is sized by a
    // guess at the payload and corrected when the payload came out otherwise.
    const auto guess = input.ConsumeIntegralInRange<size_t>(0, 70000);
    std::string queue = "queued";
    ws::appendTextFrame(queue, guess, [&](std::string& out) { out.append(payload); });
    if (!queue.starts_with("queued")) fail("appending a frame changed what was queued");
    const std::string_view frame = std::string_view(queue).substr(6);
    const size_t headerSize = ws::frameHeaderSize(payload.size());
    if (frame.size() != headerSize + payload.size()) fail("appended frame has the wrong size");
    if (static_cast<uint8_t>(frame[0]) != 0x81 ||
        announcedLength(frame.substr(0, headerSize)) != payload.size() ||
        frame.substr(headerSize) != payload) {
      fail("appended frame does not hold its payload");
    }
  }
  {
    const std::string pong = ws::pongFrame(payload);
    if (static_cast<uint8_t>(pong[0]) != 0x8A || pong.size() > 127) fail("pong frame malformed");
    if (pong.substr(2) != std::string_view(payload).substr(0, 125)) fail("pong payload is not the ping's");
    ws::FrameReader reader;
    reader.feed(asClientFrame(pong, key));
    if (reader.next().kind != ReadEvent::NeedMore) fail("a pong made an event");
  }
  {
    const bool hasCode = input.ConsumeBool();
    const auto code = input.ConsumeIntegral<uint16_t>();
    const std::string close = ws::closeFrame(hasCode, code, payload);
    if (static_cast<uint8_t>(close[0]) != 0x88 || close.size() > 127) fail("close frame malformed");
    ws::FrameReader reader;
    reader.feed(asClientFrame(close, key));
    const ReadEvent event = reader.next();
    if (event.kind == ReadEvent::Close) {
      if (event.hasCode != hasCode || (hasCode && event.code != code)) fail("close code does not read back");
    } else if (event.kind != ReadEvent::ProtocolError || !hasCode) {
      fail("close frame reads back as something else");  // only a code a peer may not send is refused
    }
  }
}

// A frame that announces a large payload makes the reader reserve room for
// it (up to 1 MiB), and under AddressSanitizer each such reservation costs
// time that would starve the search. No input here is longer
// than 64 KiB (run.sh sets -max_len), so to the reader such a frame is one
// whose payload never completes, whatever its length: the length is cut to
// 128 KiB and a bit, in the same 64-bit form. Lengths with the top bit set
// stay, as the reader refuses them.
void shrinkHugeAnnouncedLengths(std::string& stream) {
  constexpr uint64_t kLongerThanAnyInput = uint64_t{128} << 10;
  size_t pos = 0;
  while (stream.size() - pos >= 2) {
    const uint64_t length7 = static_cast<uint8_t>(stream[pos + 1]) & 0x7Fu;
    const bool masked = (static_cast<uint8_t>(stream[pos + 1]) & 0x80) != 0;
    const size_t lengthBytes = length7 == 126 ? 2 : length7 == 127 ? 8 : 0;
    const size_t headerSize = 2 + lengthBytes + (masked ? 4 : 0);
    if (!masked || stream.size() - pos < headerSize) return;  // the reader stops here too
    uint64_t length = length7;
    if (lengthBytes > 0) {
      length = 0;
      for (size_t i = 0; i < lengthBytes; ++i)
        length = (length << 8) | static_cast<uint8_t>(stream[pos + 2 + i]);
    }
    if (length7 == 127 && length > kLongerThanAnyInput && (length >> 63) == 0) {
      length = kLongerThanAnyInput + (length & 0xFFFF);
      for (size_t i = 0; i < 8; ++i)
        stream[pos + 2 + i] = static_cast<char>((length >> (8 * (7 - i))) & 0xFF);
    }
    pos += headerSize;
    if (length >= stream.size() - pos) return;
    pos += static_cast<size_t>(length);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  const auto seed = input.ConsumeIntegral<uint32_t>();
  const bool writers = input.ConsumeBool();  // most inputs go to the reader
  if (writers && input.ConsumeBool()) {
    checkWriters(input);
    return 0;
  }
  std::string stream = input.ConsumeRemainingBytesAsString();
  shrinkHugeAnnouncedLengths(stream);
  const std::vector<ReadEvent> whole = readWhole(stream);
  const std::vector<ReadEvent> pieces = readInPieces(stream, seed);
  if (whole.size() != pieces.size()) fail("the pieces of the input changed the number of events");
  for (size_t i = 0; i < whole.size(); ++i) {
    if (!sameEvent(whole[i], pieces[i])) fail("the pieces of the input changed an event");
  }
  size_t messageBytes = 0;
  for (const ReadEvent& event : whole) {
    if (event.kind == ReadEvent::Message) messageBytes += event.payload.size();
  }
  if (messageBytes > stream.size()) fail("messages hold more bytes than arrived");
  return 0;
}
