#pragma once
// The outbound unit of one WebSocket connection: each message encoded
// (protocol) straight into a text frame in the connection's queue, in the
// order of the sends, and written by whichever sender finds no writer busy.
#include "outbound.hpp"
#include "websocket_connection.hpp"

class ConnectionOutbound final : public Outbound {
 public:
  explicit ConnectionOutbound(ws::Connection& conn) : conn_(conn) {}

  void sendMsg(const OutMessage& msg) override;
  // The lines are encoded from where they lie straight into the queue
  // under one turn of the connection's ordering lock: no line is copied or
  // allocated on its own, and they leave in one write.
  void sendOutputLines(const OutputLines& output) override;
  void runEnded() override;

 private:
  ws::Connection& conn_;
};
