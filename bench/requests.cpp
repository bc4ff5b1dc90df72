/*
 * Builds the JSON texts sent to the agent and checks the replies. compileOn and askForBatches each
 * send one request and then read its answers in order through nextText, so no earlier reply may be
 * left unread on the connection when they are called.
 */
#include "requests.hpp"

#include <cstdio>

namespace bench {

std::string compileRequest(std::string_view source) {
  std::string request = R"({"type":"compile","code":")";
  for (char c : source) {
    switch (c) {
      case '"':
        request += "\\\"";
        break;
      case '\\':
        request += "\\\\";
        break;
      case '\n':
        // A JSON string may not hold a raw line feed, so it becomes a backslash and an n.
        request += "\\n";
        break;
      default:
        request += c;
        break;
    }
  }
  request += "\"}";
  return request;
}

bool nextText(WsClient& client, std::string_view& text, std::string& error) {
  Frame frame;
  if (!client.next(frame)) {
    error = "the connection ended";
    return false;
  }
  // Opcode 1 is a WebSocket text frame; a close or binary frame is an error here.
  if (frame.opcode != 0x1) {
    error = "a frame with opcode " + std::to_string(frame.opcode) + " instead of a text message";
    return false;
  }
  text = frame.payload;
  return true;
}

std::string compileOn(WsClient& client, std::string_view source) {
  if (!client.sendText(compileRequest(source))) return "compile: send failed";
  std::string error;
  std::string_view text;
  if (!nextText(client, text, error)) return "compile: " + error;
  if (text != R"({"type":"compile_start"})")
    return "compile: expected compile_start, got " + std::string(text);
  if (!nextText(client, text, error)) return "compile: " + error;
  if (!text.starts_with(R"({"type":"compile_success")")) return "compile failed: " + std::string(text);
  return {};
}

bool askForBatches(WsClient& client, std::string& error) {
  if (!client.sendText(kHelloBatch)) {
    error = "hello: send failed";
    return false;
  }
  std::string_view text;
  if (!nextText(client, text, error)) return false;
  if (!text.starts_with(R"({"type":"hello","data":")")) {
    error = "hello: expected its answer, got " + std::string(text.substr(0, 200));
    return false;
  }
  // False with an empty error means the agent answered without batch; callers must check error to
  // tell this from a failure.
  return text.find(" batch") != std::string_view::npos;
}

std::string stdoutMessage(std::string_view line) {
  std::string message = R"({"type":"stdout","data":")";
  message += line;
  message += R"(\n"})";
  return message;
}

}  // namespace bench
