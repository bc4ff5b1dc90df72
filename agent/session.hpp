#pragma once
// One WebSocket connection: the state its loop shares with the runs it
// starts, and the loop that reads and dispatches the page's requests.
#include <memory>
#include <mutex>

#include "platform/socket.hpp"
#include "protocol.hpp"
#include "websocket.hpp"

// What a connection's loop shares with its run threads. Runs may outlive the
// loop, so this lives until its last holder lets go; sends after the loop
// has closed the connection fail quietly.
struct Session {
  explicit Session(std::unique_ptr<platform::Socket> socket) : conn(std::move(socket)) {}
  ws::Connection conn;
  std::mutex mu;  // serialises every outgoing message of this connection
};

// Sends one message, whole, under mu. A failed write means the page has gone;
// nobody needs to hear about it.
void sendMsg(ws::Connection& conn, std::mutex& mu, OutMessage msg);

// Reads and dispatches requests until the connection fails or closes, then
// closes the network connection.
void runConnectionLoop(const std::shared_ptr<Session>& session);
