#pragma once
// The page's requests as the benchmark makes them, and checks of the
// agent's replies.
#include <cstdint>
#include <string>
#include <string_view>

#include "ws_client.hpp"

namespace bench {

inline constexpr std::string_view kPing = R"({"type":"ping"})";
inline constexpr std::string_view kPong = R"({"type":"pong"})";
inline constexpr std::string_view kRun = R"({"type":"run"})";
inline constexpr std::string_view kRunExit = R"({"type":"run_exit"})";

// {"type":"compile","code":<source>} with the source escaped for JSON.
std::string compileRequest(std::string_view source);

// Compiles source on the connection: compile_start, then compile_success.
// Returns an error text (the agent's reply when it was not a success).
std::string compileOn(WsClient& client, std::string_view source);

// The next text message; false with error set at end of stream or on any
// other frame.
bool nextText(WsClient& client, std::string_view& text, std::string& error);

// The message the agent sends for one stdout line of ASCII text without
// quotes, backslashes or < > &: {"type":"stdout","data":"<line>\n"}.
std::string stdoutMessage(std::string_view line);

// After a run request: reads exactly count stdout messages, message i
// (from 1) equal to expected(i, scratch), then run_exit with status 0.
// Returns an error text naming the first message that was wrong.
template <class Expected>
std::string expectRunOutput(WsClient& client, int64_t count, Expected&& expected) {
  std::string error;
  std::string scratch;
  std::string_view text;
  for (int64_t i = 1; i <= count; ++i) {
    if (!nextText(client, text, error)) return "line " + std::to_string(i) + ": " + error;
    if (text != expected(i, scratch)) {
      return "line " + std::to_string(i) + ": expected " + std::string(expected(i, scratch)) + ", got " +
             std::string(text.substr(0, 200));
    }
  }
  if (!nextText(client, text, error)) return "run_exit: " + error;
  if (text != kRunExit)
    return "expected run_exit after the last line, got " + std::string(text.substr(0, 200));
  return {};
}

}  // namespace bench
