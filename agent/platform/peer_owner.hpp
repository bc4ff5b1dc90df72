#pragma once
// Who is at the other end of a loopback connection, as the system tells it.
// The decision over these facts is peerVerdict (peer_policy.hpp).
// peer_owner_posix.cpp and peer_owner_win32.cpp implement them.
#include <string>

#include "platform/socket.hpp"
#include "result.hpp"

namespace platform {

enum class Known { Unknown, Yes, No };

struct PeerOwnerFacts {
  // False when the system offers no way to ask (said once at start).
  bool lookupAvailable = true;
  // The peer's end has an owner: a user id, or a process that still exists.
  bool ownerFound = false;
  // The owner is the user we run as; Unknown when its user cannot be read
  // (Windows: a process whose token we may not open).
  Known sameUser = Known::Unknown;
  // The owner runs in our logon session (Windows only).
  Known sameSession = Known::Unknown;
  // For the log: "uid 65534", "pid 1234".
  std::string owner;
};

// Succeeds when peers can be looked up; otherwise the error says why not.
Result<> checkPeerLookup();

// The facts about the process at the other end of the loopback connection
// whose ends (ours, as the socket reports them) are given.
PeerOwnerFacts lookUpPeerOwner(const TcpEndpoints& ends);

}  // namespace platform
