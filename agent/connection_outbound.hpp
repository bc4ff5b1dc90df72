#pragma once
// The outbound unit of one WebSocket connection: each message encoded
// (protocol) straight into a text frame in the connection's queue, in the
// order of the sends, and written by whichever sender finds no writer busy.
#include <atomic>

#include "outbound.hpp"
#include "websocket_connection.hpp"

class ConnectionOutbound final : public Outbound {
 public:
  // sender says whose messages go through this one: the runs', which may
  // wait for the page, or the connection loop's, which never do.
  ConnectionOutbound(ws::Connection& conn, ws::Sender sender) : conn_(conn), sender_(sender) {}

  void sendMsg(const OutMessage& msg) override;
  void sendMsgs(std::span<const OutMessage> msgs) override;
  // The lines are encoded from where they lie straight into the queue
  // under one turn of the connection's ordering lock: no line is copied or
  // allocated on its own, and they leave in one write. With batches on,
  // they go as few messages as the size cap allows.
  void sendOutputLines(const OutputLines& output) override;
  void runEnded() override;

  // Whether output lines from now on may share a message (the page asked).
  void setBatches(bool on) { batches_ = on; }

 private:
  ws::Sender senderFor(const OutMessage& msg) const;

  ws::Connection& conn_;
  const ws::Sender sender_;
  std::atomic<bool> batches_{false};
};
