#pragma once
// One WebSocket connection: the state its loop shares with the runs it
// starts, and the loop that reads and dispatches the page's requests.
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/socket.hpp"
#include "protocol.hpp"
#include "websocket.hpp"

// The start of every message for one output stream: {"type":"stdout","data":
struct OutputStream {
  explicit OutputStream(std::string_view type);
  std::string messagePrefix;
};

// Appends the frame of one output line's message to queue.
void appendOutputLineFrame(std::string& queue, const OutputStream& stream, std::string_view line);

// What a connection's loop shares with its run threads. Runs may outlive the
// loop, so this lives until its last holder lets go; sends after the loop
// has closed the connection fail quietly.
struct Session {
  explicit Session(std::unique_ptr<platform::Socket> socket) : conn(std::move(socket)) {}
  ws::Connection conn;
  std::mutex mu;  // serialises every outgoing message of this connection
};

// Sends one message, whole, as one text frame: encoded under mu straight
// into the connection's outgoing queue, behind every message sent before it
// (see ws::Connection::send). A failed write means the page has gone;
// nobody needs to hear about it.
void sendMsg(ws::Connection& conn, std::mutex& mu, OutMessage msg);

// The output readers' form of sendMsg. feed(emit) calls emit(line) for each
// line of a program's output that one read completed; each line becomes a
// message of its own, {"type":<type>,"data":<line and a line feed>}, as
// sendMsg would send it. The lines are encoded from the reader's buffer
// straight into the queue under one hold of mu, so that no line is copied
// or allocated on its own and they leave in one write.
template <class Feed>
void sendOutputLines(ws::Connection& conn, std::mutex& mu, const OutputStream& stream, Feed&& feed) {
  conn.send(mu, [&](std::string& queue) {
    feed([&](std::string_view line) { appendOutputLineFrame(queue, stream, line); });
  });
}

// Reads and dispatches requests until the connection fails or closes, then
// closes the network connection.
void runConnectionLoop(const std::shared_ptr<Session>& session);
