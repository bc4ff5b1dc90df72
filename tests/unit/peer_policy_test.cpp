#include "peer_policy.hpp"

#include <gtest/gtest.h>

namespace {

using platform::Known;
using platform::PeerOwnerFacts;

PeerOwnerFacts facts(bool ownerFound, Known sameUser, Known sameSession) {
  PeerOwnerFacts f;
  f.ownerFound = ownerFound;
  f.sameUser = sameUser;
  f.sameSession = sameSession;
  f.owner = "pid 4242";
  return f;
}

TEST(PeerPolicy, DecisionTable) {
  struct Case {
    const char* name;
    PeerOwnerFacts facts;
    PeerDecision decision;
  };
  PeerOwnerFacts unavailable;
  unavailable.lookupAvailable = false;
  const Case cases[] = {
      {"our user", facts(true, Known::Yes, Known::Unknown), PeerDecision::Accept},
      {"our user, other session (runas, a service)", facts(true, Known::Yes, Known::No),
       PeerDecision::Accept},
      {"another user", facts(true, Known::No, Known::Unknown), PeerDecision::Refuse},
      {"another user in our session", facts(true, Known::No, Known::Yes), PeerDecision::Refuse},
      {"token unreadable, our session", facts(true, Known::Unknown, Known::Yes), PeerDecision::Accept},
      {"token unreadable, another session", facts(true, Known::Unknown, Known::No), PeerDecision::Refuse},
      {"token and session unreadable", facts(true, Known::Unknown, Known::Unknown),
       PeerDecision::AcceptUnidentified},
      {"no owner", facts(false, Known::Unknown, Known::Unknown), PeerDecision::AcceptUnidentified},
      {"lookup off", unavailable, PeerDecision::Accept},
  };
  for (const Case& c : cases) EXPECT_EQ(peerVerdict(c.facts).decision, c.decision) << c.name;
}

TEST(PeerPolicy, LogLinesNameTheReasonAndTheOwner) {
  EXPECT_EQ(peerVerdict(facts(true, Known::No, Known::Unknown)).logText,
            "peer check: refused a connection: the connecting process belongs to another user (pid 4242)");
  EXPECT_EQ(peerVerdict(facts(true, Known::Unknown, Known::No)).logText,
            "peer check: refused a connection: the connecting process runs in another session (pid 4242)");
  EXPECT_NE(peerVerdict(facts(false, Known::Unknown, Known::Unknown)).logText.find("could not identify"),
            std::string::npos);
  EXPECT_EQ(peerVerdict(facts(true, Known::Yes, Known::Unknown)).logText, "");
}

}  // namespace
