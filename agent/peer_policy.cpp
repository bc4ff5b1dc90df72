#include "peer_policy.hpp"

using platform::Known;

PeerVerdict peerVerdict(const platform::PeerOwnerFacts& facts) {
  if (!facts.lookupAvailable) return {PeerDecision::Accept, {}};
  if (!facts.ownerFound) {
    return {PeerDecision::AcceptUnidentified,
            "peer check: could not identify the process of a connection; letting it in "
            "(said once)"};
  }
  switch (facts.sameUser) {
    case Known::Yes:
      return {PeerDecision::Accept, {}};
    case Known::No:
      return {PeerDecision::Refuse,
              "peer check: refused a connection: the connecting process belongs to another user (" +
                  facts.owner + ")"};
    case Known::Unknown:
      break;
  }
  // We may not read the owner's token: another user's process looks like
  // this, and so does an elevated browser of our own user. The session
  // tells them apart.
  switch (facts.sameSession) {
    case Known::Yes:
      return {PeerDecision::Accept, {}};
    case Known::No:
      return {PeerDecision::Refuse,
              "peer check: refused a connection: the connecting process runs in another session (" +
                  facts.owner + ")"};
    case Known::Unknown:
      break;
  }
  return {PeerDecision::AcceptUnidentified,
          "peer check: could not identify the user of a connecting process (" + facts.owner +
              "); letting it in (said once)"};
}

std::string peerCheckOffLog(const std::string& why) {
  return "peer check off: " + why + "; connections from other users' processes are not refused";
}
