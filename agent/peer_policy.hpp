#pragma once
// Which peers may talk to the agent: processes of its own user only. Anyone
// else's program could otherwise compile and run code with our rights. A
// peer is let in only when it is known to be ours: a socket whose process
// has closed it, a process that has gone, and a lookup that failed for a
// moment are refused. A real page's socket is alive and owned during the
// handshake, and a page refused by a passing failure simply reconnects.
#include <chrono>
#include <cstddef>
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

// Keeps the refusal lines of a flood of connections from drowning the log,
// while a learner who is refused now and then still sees every reason: a
// burst of lines passes, then one per interval, and the next line that
// passes says how many were left out meanwhile.
class LogRateLimit {
 public:
  using Clock = std::chrono::steady_clock;

  LogRateLimit(size_t burst, Clock::duration interval) : burst_(burst), interval_(interval) {}

  // Whether a line may be written at `now`; when it may, `left` is how many
  // were held back since the last one.
  bool allow(Clock::time_point now, size_t& left);

 private:
  size_t burst_;
  Clock::duration interval_;
  size_t allowance_ = 0;
  bool started_ = false;
  Clock::time_point refilled_{};
  size_t held_ = 0;
};

// A line with the count of those of its kind left out before it, if any.
std::string withLeftOut(const std::string& line, size_t left);
