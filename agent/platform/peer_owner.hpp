#pragma once
// Who is at the other end of a loopback connection, as the system tells it.
// The decision over these facts is peerVerdict (peer_policy.hpp).
// peer_owner_posix.cpp and peer_owner_win32.cpp implement them.
#include <string>

#include "platform/socket.hpp"
#include "result.hpp"

namespace platform {

enum class Known { Unknown, Yes, No };

// How far the lookup of the peer's owner got.
enum class PeerLookup {
  // The owner was found: the fields below say whose it is.
  Found,
  // The system lists the socket without an owner (closed by its process, or
  // a row with process id 0), or does not list it at all.
  NoOwner,
  // The owning process has ended since.
  OwnerGone,
  // The lookup failed for a reason that passes (out of descriptors or
  // memory, a table that changed while we read it); `detail` says which.
  Failed,
  // The system offers no way to ask at all (said once at start).
  Unavailable,
};

struct PeerOwnerFacts {
  PeerLookup lookup = PeerLookup::Failed;
  // The owner is the user we run as; Unknown when its user cannot be read
  // (Windows: a process whose token we may not open).
  Known sameUser = Known::Unknown;
  // The owner runs in our logon session (Windows only).
  Known sameSession = Known::Unknown;
  // The owner runs as the system's own account (Windows' LocalSystem).
  bool localSystem = false;
  // For the log: "uid 65534", "pid 1234".
  std::string owner;
  // For Failed: the error, "<operation> <what>: <system message>".
  std::string detail;
};

// How peers will be looked up, when they can be.
struct PeerLookupCheck {
  // Why the quick way is missing when only the slow one is left (Linux: no
  // socket diagnostics, so the whole table is read); empty otherwise.
  std::string slower{};
};

// Succeeds when peers can be looked up, saying whether only the slow way is
// left; otherwise the error says why they cannot.
Result<PeerLookupCheck> checkPeerLookup();

// The facts about the process at the other end of the loopback connection
// whose ends (ours, as the socket reports them) are given.
PeerOwnerFacts lookUpPeerOwner(const TcpEndpoints& ends);

}  // namespace platform
