#pragma once
// Facts about the PC that decide what the agent tells the learner when it
// cannot work as it should: who holds the port it could not listen on, and
// which account it runs as. The lines themselves are notices.hpp's.
// surroundings_posix.cpp and surroundings_win32.cpp implement them; on POSIX
// there is nothing more to say than the error itself.
#include <cstdint>
#include <string>

#include "platform/peer_owner.hpp"

namespace platform {

// The socket that listens on a port we could not have.
struct PortHolder {
  bool listed = false;        // the system's table lists a listener on the port
  bool processFound = false;  // and names a process that still exists
  Known sameUser = Known::Unknown;
  Known sameSession = Known::Unknown;
  bool sameProgram = false;  // its executable has our own file name
  std::string programName;   // e.g. "chrome.exe"; empty when it cannot be read
};

// Looks up who listens on port (on the loopback or any address).
PortHolder findPortHolder(uint16_t port);

// True when the system refuses host:port to us although nobody listens on
// it (Windows: a port in a range excluded for Hyper-V, WSL or Docker).
bool portIsExcluded(const std::string& host, uint16_t port);

// Which account the agent runs as, against the one signed in to its session.
struct AccountFacts {
  Known sameAsSessionUser = Known::Unknown;
  bool elevated = false;  // runs with administrator rights
  std::string user;       // "PC\\kim"; empty when it cannot be read
  std::string sessionUser;
};

AccountFacts checkAccount();

}  // namespace platform
