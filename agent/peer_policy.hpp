#pragma once
// Which peers may talk to the agent: processes of its own user only. Anyone
// else's program could otherwise compile and run code with our rights. When
// the owner cannot be settled, the peer is let in: the check must never lock
// the learner out of their own agent.
#include <string>

#include "platform/peer_owner.hpp"

enum class PeerDecision {
  Accept,
  Refuse,
  // Let in, though we could not tell whose it is (worth one log line).
  AcceptUnidentified,
};

struct PeerVerdict {
  PeerDecision decision = PeerDecision::Accept;
  std::string logText;  // why, for Refuse and AcceptUnidentified
};

PeerVerdict peerVerdict(const platform::PeerOwnerFacts& facts);

// The log line at start when peers cannot be looked up at all.
std::string peerCheckOffLog(const std::string& why);
