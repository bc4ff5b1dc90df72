#pragma once
// One WebSocket connection: what its loop shares with the runs it starts,
// and the loop that reads and dispatches the page's requests.
#include <memory>

#include "connection_outbound.hpp"
#include "own_build.hpp"
#include "platform/socket.hpp"
#include "runner.hpp"
#include "websocket_connection.hpp"

// Runs may outlive the loop, so this lives until its last holder lets go;
// sends after the loop has closed the connection fail quietly.
struct Session {
  explicit Session(std::unique_ptr<platform::Socket> socket)
      : conn(std::move(socket)), out(conn, ws::Sender::Run), replies(conn, ws::Sender::Loop) {}
  ws::Connection conn;         // the loop reads the page's messages here
  ConnectionOutbound out;      // and what the runs say leaves here,
  ConnectionOutbound replies;  // what the loop says here, never waiting on the page
  ConnectionRuns runs;         // the programs it started, and whether the page said hello
  // Where it compiles once it has said hello; removed when the last holder
  // lets go, so after the connection and its runs.
  OwnBuildFolder ownBuild;
};

// Reads and dispatches requests until the connection fails or closes, then
// closes the network connection.
void runConnectionLoop(const std::shared_ptr<Session>& session);
