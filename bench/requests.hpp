#pragma once
// The page's requests as the benchmark makes them, and checks of the
// agent's replies.
#include <cstdint>
#include <string>
#include <string_view>

#include "measure.hpp"
#include "ws_client.hpp"

namespace bench {

inline constexpr std::string_view kPing = R"({"type":"ping"})";
inline constexpr std::string_view kPong = R"({"type":"pong"})";
inline constexpr std::string_view kRun = R"({"type":"run"})";
inline constexpr std::string_view kRunExit = R"({"type":"run_exit"})";
inline constexpr std::string_view kHelloBatch = R"({"type":"hello","data":"batch"})";

// {"type":"compile","code":<source>} with the source escaped for JSON.
std::string compileRequest(std::string_view source);

// Compiles source on the connection: compile_start, then compile_success.
// Returns an error text (the agent's reply when it was not a success).
std::string compileOn(WsClient& client, std::string_view source);

// Asks for batched output; true when the agent's answer names batch (an
// agent without it goes on sending one line per message).
bool askForBatches(WsClient& client, std::string& error);

// The next text message; false with error set at end of stream or on any
// other frame.
bool nextText(WsClient& client, std::string_view& text, std::string& error);

// The message the agent sends for one stdout line of ASCII text without
// quotes, backslashes or < > &: {"type":"stdout","data":"<line>\n"}.
std::string stdoutMessage(std::string_view line);

// After a run request: reads stdout messages until count lines have come,
// line i (from 1) equal to expectedLine(i, scratch) (ASCII text without
// quotes, backslashes or < > &, without its line feed), then run_exit with
// status 0. Without batches every message must carry exactly one line;
// with them, any number up to the cap. firstLineNs gets the monotonic time
// the first message arrived. Returns an error text naming the first line
// that was wrong.
template <class ExpectedLine>
std::string expectRunLines(WsClient& client, int64_t count, bool batched, int64_t& firstLineNs,
                           ExpectedLine&& expectedLine) {
  constexpr std::string_view head = R"({"type":"stdout","data":")";
  constexpr std::string_view tail = R"("})";
  constexpr std::string_view lineFeed = R"(\n)";
  std::string error;
  std::string scratch;
  std::string_view text;
  int64_t i = 1;
  while (i <= count) {
    if (!nextText(client, text, error)) return "line " + std::to_string(i) + ": " + error;
    if (i == 1) firstLineNs = monotonicNs();
    if (!text.starts_with(head) || !text.ends_with(tail)) {
      return "line " + std::to_string(i) + ": not a stdout message: " + std::string(text.substr(0, 200));
    }
    std::string_view data = text.substr(head.size(), text.size() - head.size() - tail.size());
    const int64_t first = i;
    while (!data.empty()) {
      const size_t end = data.find(lineFeed);
      if (end == std::string_view::npos) return "line " + std::to_string(i) + ": no line feed";
      const std::string_view line = data.substr(0, end);
      if (i > count || line != expectedLine(i, scratch)) {
        return "line " + std::to_string(i) + ": expected " + std::string(expectedLine(i, scratch)) +
               ", got " + std::string(line.substr(0, 200));
      }
      data.remove_prefix(end + lineFeed.size());
      ++i;
    }
    if (i == first || (!batched && i != first + 1)) {
      return "line " + std::to_string(first) + ": " + std::to_string(i - first) + " lines in one message";
    }
  }
  if (!nextText(client, text, error)) return "run_exit: " + error;
  if (text != kRunExit)
    return "expected run_exit after the last line, got " + std::string(text.substr(0, 200));
  return {};
}

}  // namespace bench
