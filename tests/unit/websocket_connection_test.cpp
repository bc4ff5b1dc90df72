// One WebSocket connection over a fake socket: pings answered, messages
// delivered, the close echoed, protocol errors answered with 1002, and
// frames of concurrent writers never interleaved.
#include "websocket_connection.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "client_frames.hpp"
#include "websocket_frames.hpp"

namespace {

using namespace client_frames;
using ws::ReadEvent;

std::string textFrameHeader(uint64_t payloadLength) {
  std::string header(ws::frameHeaderSize(payloadLength), '\0');
  ws::putFrameHeader(header.data(), ws::kText, payloadLength);
  return header;
}

// Queues one text frame on the connection as the agent's messages are queued.
bool sendText(ws::Connection& connection, std::string_view payload) {
  return connection.send([&](std::string& queue) {
    ws::appendTextFrame(queue, payload.size(), [&](std::string& out) { out.append(payload); });
  });
}

// What a fake socket was given to read and what was written to it.
struct Wire {
  std::mutex mu;
  std::string input;
  size_t readPos = 0;
  size_t readPiece = 7;  // small reads make the reader assemble frames
  std::string written;
  bool shutDown = false;
};

class FakeSocket : public platform::Socket {
 public:
  explicit FakeSocket(std::shared_ptr<Wire> wire) : wire_(std::move(wire)) {}

  size_t read(char* buf, size_t size) override {
    std::lock_guard<std::mutex> lock(wire_->mu);
    if (wire_->shutDown) return 0;
    const size_t count = std::min({size, wire_->readPiece, wire_->input.size() - wire_->readPos});
    wire_->input.copy(buf, count, wire_->readPos);
    wire_->readPos += count;
    return count;
  }

  platform::Written write(std::string_view data, std::chrono::milliseconds) override {
    return writeNow(data) ? platform::Written::All : platform::Written::Failed;
  }

  std::optional<size_t> writeNow(std::string_view data) override {
    {
      std::lock_guard<std::mutex> lock(wire_->mu);
      if (wire_->shutDown) return std::nullopt;
      wire_->written.append(data);
    }
    // Gives other writers a chance to slip in between two writes of one frame.
    std::this_thread::yield();
    return data.size();
  }

  void shutdown() override {
    std::lock_guard<std::mutex> lock(wire_->mu);
    wire_->shutDown = true;
  }

 private:
  std::shared_ptr<Wire> wire_;
};

struct ConnectionTest : ::testing::Test {
  std::shared_ptr<Wire> wire = std::make_shared<Wire>();
  ws::Connection connection{std::make_unique<FakeSocket>(wire)};
};

TEST_F(ConnectionTest, AnswersPingAndDeliversMessages) {
  wire->input = clientFrame(kFin | kPing, "hi") + clientFrame(kFin | kText, "first") +
                clientFrame(kText, "sec") + clientFrame(kFin | kContinuation, "ond");
  std::string message;
  ASSERT_TRUE(connection.readMessage(message));
  EXPECT_EQ(message, "first");
  EXPECT_EQ(wire->written, "\x8a\x02hi");
  ASSERT_TRUE(connection.readMessage(message));
  EXPECT_EQ(message, "second");
  EXPECT_FALSE(connection.readMessage(message));  // end of stream
}

TEST_F(ConnectionTest, EchoesCloseCodeWithoutReason) {
  wire->input = clientFrame(kFin | kClose, closePayload(4001, "bye now")) + clientFrame(kFin | kText, "x");
  std::string message;
  EXPECT_FALSE(connection.readMessage(message));
  EXPECT_EQ(wire->written, "\x88\x02\x0f\xa1");
}

TEST_F(ConnectionTest, EchoesEmptyClose) {
  wire->input = clientFrame(kFin | kClose, "");
  std::string message;
  EXPECT_FALSE(connection.readMessage(message));
  EXPECT_EQ(wire->written, std::string("\x88\x00", 2));
}

TEST_F(ConnectionTest, AnswersProtocolErrorWith1002) {
  wire->input = clientFrame(kFin | kText, "plain", false);
  std::string message;
  EXPECT_FALSE(connection.readMessage(message));
  EXPECT_EQ(wire->written, ws::closeFrame(true, 1002, "unmasked client frame"));
}

TEST_F(ConnectionTest, WritesTextFramesUntilClosed) {
  const std::string big = patterned(70000);
  EXPECT_TRUE(sendText(connection, "hello"));
  EXPECT_TRUE(sendText(connection, big));
  const std::string expected = "\x81\x05hello" + textFrameHeader(big.size()) + big;
  EXPECT_EQ(wire->written, expected);

  connection.close();
  EXPECT_TRUE(wire->shutDown);
  EXPECT_FALSE(sendText(connection, "late"));
  std::string message;
  EXPECT_FALSE(connection.readMessage(message));
  EXPECT_EQ(wire->written, expected);
}

// Splits what the agent wrote into the payloads of its (unmasked) frames;
// fails the test on a frame that does not parse.
std::vector<std::string> serverPayloads(std::string_view bytes) {
  std::vector<std::string> payloads;
  size_t pos = 0;
  while (pos < bytes.size()) {
    EXPECT_EQ(static_cast<uint8_t>(bytes[pos]), 0x81);
    const uint8_t length7 = static_cast<uint8_t>(bytes[pos + 1]) & 0x7f;
    const size_t lengthBytes = length7 == 126 ? 2 : length7 == 127 ? 8 : 0;
    uint64_t length = length7;
    if (lengthBytes > 0) {
      length = 0;
      for (size_t i = 0; i < lengthBytes; ++i)
        length = (length << 8) | static_cast<uint8_t>(bytes[pos + 2 + i]);
    }
    pos += 2 + lengthBytes;
    if (pos + length > bytes.size()) {
      ADD_FAILURE() << "truncated frame";
      break;
    }
    payloads.emplace_back(bytes.substr(pos, static_cast<size_t>(length)));
    pos += static_cast<size_t>(length);
  }
  return payloads;
}

TEST_F(ConnectionTest, ConcurrentWritersNeverInterleaveFrames) {
  constexpr int kThreads = 4, kMessagesEach = 30;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([this, t] {
      for (int i = 0; i < kMessagesEach; ++i) {
        // Every third message needs the longest header.
        const size_t size = i % 3 == 0 ? 70000 : 100;
        sendText(connection, std::string(size, static_cast<char>('a' + t)));
      }
    });
  }
  for (std::thread& w : writers) w.join();

  const std::vector<std::string> payloads = serverPayloads(wire->written);
  ASSERT_EQ(payloads.size(), size_t{kThreads * kMessagesEach});
  for (const std::string& p : payloads) {
    EXPECT_EQ(p.find_first_not_of(p.front()), std::string::npos) << "mixed frame";
  }
}

// ---- A page that stops reading ----

// The page's side of a connection whose page has stopped reading: every
// write waits (and nothing goes at once) until it reads again; its
// requests still arrive, and a read waits for the shutdown once they are
// all taken.
struct StalledPage {
  std::mutex mu;
  std::condition_variable changed;
  std::string input;
  size_t readPos = 0;
  bool reading = false;
  bool shutDown = false;
  int writesWaiting = 0;
  std::string written;

  void waitForAWriteWaiting() {
    std::unique_lock<std::mutex> lock(mu);
    changed.wait(lock, [this] { return writesWaiting > 0; });
  }
  void readAgain() {
    std::lock_guard<std::mutex> lock(mu);
    reading = true;
    changed.notify_all();
  }
  std::string waitForWritten(size_t size) {
    std::unique_lock<std::mutex> lock(mu);
    changed.wait(lock, [&] { return written.size() >= size; });
    return written;
  }
};

class StalledPageSocket : public platform::Socket {
 public:
  explicit StalledPageSocket(std::shared_ptr<StalledPage> page) : page_(std::move(page)) {}

  size_t read(char* buf, size_t size) override {
    std::unique_lock<std::mutex> lock(page_->mu);
    page_->changed.wait(lock, [&] { return page_->shutDown || page_->readPos < page_->input.size(); });
    if (page_->shutDown) return 0;
    const size_t count = std::min(size, page_->input.size() - page_->readPos);
    page_->input.copy(buf, count, page_->readPos);
    page_->readPos += count;
    return count;
  }

  platform::Written write(std::string_view data, std::chrono::milliseconds) override {
    std::unique_lock<std::mutex> lock(page_->mu);
    ++page_->writesWaiting;
    page_->changed.notify_all();
    page_->changed.wait(lock, [&] { return page_->reading || page_->shutDown; });
    --page_->writesWaiting;
    if (page_->shutDown) return platform::Written::Failed;
    page_->written.append(data);
    page_->changed.notify_all();
    return platform::Written::All;
  }

  std::optional<size_t> writeNow(std::string_view data) override {
    std::lock_guard<std::mutex> lock(page_->mu);
    if (page_->shutDown) return std::nullopt;
    if (!page_->reading) return size_t{0};
    page_->written.append(data);
    page_->changed.notify_all();
    return data.size();
  }

  void shutdown() override {
    std::lock_guard<std::mutex> lock(page_->mu);
    page_->shutDown = true;
    page_->changed.notify_all();
  }

 private:
  std::shared_ptr<StalledPage> page_;
};

std::string textFrame(std::string_view payload) {
  return textFrameHeader(payload.size()) + std::string(payload);
}

// A run's write is stuck on the page and another run's line waits behind
// it; the loop still reads the page's requests (the stop comes through)
// and its replies return at once. When the page reads again, the frame in
// flight finishes first, the pongs go next, ahead of the waiting line, and
// the loop's other reply keeps its place behind that line.
TEST(ConnectionOnAStalledPage, TheLoopNeverWaitsAndPongsOvertakeOutput) {
  auto page = std::make_shared<StalledPage>();
  page->input = clientFrame(kFin | kPing, "p") + clientFrame(kFin | kText, "stop");
  ws::Connection connection(std::make_unique<StalledPageSocket>(page));

  std::thread firstRun([&] { EXPECT_TRUE(sendText(connection, "line 1")); });
  page->waitForAWriteWaiting();
  std::thread([&] { EXPECT_TRUE(sendText(connection, "line 2")); }).join();

  std::string message;
  ASSERT_TRUE(connection.readMessage(message));
  EXPECT_EQ(message, "stop");
  auto reply = [&](std::string_view payload, ws::Sender sender) {
    return connection.send(
        [&](std::string& queue) {
          ws::appendTextFrame(queue, payload.size(), [&](std::string& out) { out.append(payload); });
        },
        sender);
  };
  EXPECT_TRUE(reply("compile_start", ws::Sender::Loop));
  EXPECT_TRUE(reply("pong", ws::Sender::LoopAhead));

  page->readAgain();
  firstRun.join();
  const std::string expected = textFrame("line 1") + "\x8a\x01p" + textFrame("pong") + textFrame("line 2") +
                               textFrame("compile_start");
  EXPECT_EQ(page->waitForWritten(expected.size()), expected);
  connection.close();
}

// With no run writing, a reply the page has no room for is left to a
// writer of the connection's own: the loop returns at once, and the reply
// arrives once the page reads again.
TEST(ConnectionOnAStalledPage, AReplyThePageHasNoRoomForIsWrittenLater) {
  auto page = std::make_shared<StalledPage>();
  ws::Connection connection(std::make_unique<StalledPageSocket>(page));
  EXPECT_TRUE(connection.send(
      [](std::string& queue) { ws::appendTextFrame(queue, 4, [](std::string& out) { out.append("pong"); }); },
      ws::Sender::LoopAhead));
  page->waitForAWriteWaiting();
  page->readAgain();
  EXPECT_EQ(page->waitForWritten(6), textFrame("pong"));
  connection.close();
}

}  // namespace
