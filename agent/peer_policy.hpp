#pragma once
// Which peers may talk to the agent: processes of its own user only. Anyone
// else's program could otherwise compile and run code with our rights. A
// peer is let in only when it is known to be ours: a socket whose process
// has closed it, a process that has gone, and a lookup that failed for a
// moment are refused. A real page's socket is alive and owned during the
// handshake, and a page refused by a passing failure simply reconnects.
#include <string>

#include "platform/peer_owner.hpp"

enum class PeerDecision { Accept, Refuse };

struct PeerVerdict {
  PeerDecision decision = PeerDecision::Refuse;
  std::string logText;  // why, for Refuse
};

PeerVerdict peerVerdict(const platform::PeerOwnerFacts& facts);

// The log line at start when peers cannot be looked up at all.
std::string peerCheckOffLog(const std::string& why);
// The log line at start when only the slow way of looking is left.
std::string peerCheckSlowLog(const std::string& why);
