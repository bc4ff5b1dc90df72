/*
 * Checks how peerVerdict() turns what was learned about the process at the other end of a
 * connection into accept or refuse, plus a text for the log. found() and notFound() build its
 * input for the two kinds of outcome: an owner was identified, or the lookup ended without one.
 * One test walks the table of decisions, the other pins the exact wording of the refusals.
 */
#include "peer_policy.hpp"

#include <gtest/gtest.h>

namespace {

using platform::Known;
using platform::PeerLookup;
using platform::PeerOwnerFacts;

PeerOwnerFacts found(Known sameUser, Known sameSession, bool localSystem = false) {
  PeerOwnerFacts f;
  f.lookup = PeerLookup::Found;
  f.sameUser = sameUser;
  f.sameSession = sameSession;
  f.localSystem = localSystem;
  f.owner = "pid 4242";
  return f;
}

// Only OwnerGone still has a process id to name and only Failed has a system error to tell; the
// refusal lines quote these in their parentheses.
PeerOwnerFacts notFound(PeerLookup lookup) {
  PeerOwnerFacts f;
  f.lookup = lookup;
  f.owner = lookup == PeerLookup::OwnerGone ? "pid 4242" : "";
  f.detail = lookup == PeerLookup::Failed ? "socket NETLINK_SOCK_DIAG: Too many open files" : "";
  return f;
}

TEST(PeerPolicy, OnlyAPeerKnownToBeOursIsLetIn) {
  struct Case {
    const char* name;
    PeerOwnerFacts facts;
    PeerDecision decision;
  };
  // A known user outweighs the session: another user's process is refused even in our session, and
  // ours is accepted from another one. The session decides only while the user is unknown.
  // LocalSystem is accepted even where user and session are both known to differ. A lookup that
  // failed refuses, but one that cannot be made at all accepts.
  const Case cases[] = {
      {"ours", found(Known::Yes, Known::Unknown), PeerDecision::Accept},
      {"ours, another session (runas, a service)", found(Known::Yes, Known::No), PeerDecision::Accept},
      {"another user's", found(Known::No, Known::Unknown), PeerDecision::Refuse},
      {"another user's in our session", found(Known::No, Known::Yes), PeerDecision::Refuse},
      {"token unreadable, our session (an elevated browser)", found(Known::Unknown, Known::Yes),
       PeerDecision::Accept},
      {"token unreadable, another session's", found(Known::Unknown, Known::No), PeerDecision::Refuse},
      {"token and session unreadable", found(Known::Unknown, Known::Unknown), PeerDecision::Refuse},
      {"LocalSystem, token readable", found(Known::No, Known::No, true), PeerDecision::Accept},
      {"LocalSystem, from the process list", found(Known::Unknown, Known::No, true), PeerDecision::Accept},
      {"no owner: closed socket (inode 0), a row with PID 0, no row", notFound(PeerLookup::NoOwner),
       PeerDecision::Refuse},
      {"the process is gone", notFound(PeerLookup::OwnerGone), PeerDecision::Refuse},
      {"a passing error (EMFILE, ENOBUFS, a table that changed)", notFound(PeerLookup::Failed),
       PeerDecision::Refuse},
      {"the means to look are missing", notFound(PeerLookup::Unavailable), PeerDecision::Accept},
  };
  for (const Case& c : cases) {
    PeerVerdict verdict = peerVerdict(c.facts);
    EXPECT_EQ(verdict.decision, c.decision) << c.name;
    // Every refusal says why; an accepted peer leaves the log alone.
    EXPECT_EQ(verdict.logText.empty(), c.decision == PeerDecision::Accept) << c.name;
  }
}

TEST(PeerPolicy, RefusalLinesNameTheReasonAndTheOwner) {
  EXPECT_EQ(peerVerdict(found(Known::No, Known::Unknown)).logText,
            "연결을 거부했습니다: 다른 사용자의 프로세스입니다 (pid 4242)");
  EXPECT_EQ(peerVerdict(found(Known::Unknown, Known::No)).logText,
            "연결을 거부했습니다: 다른 세션의 프로세스입니다 (pid 4242)");
  // With no owner to name, the parentheses hold a fixed reason instead.
  EXPECT_EQ(peerVerdict(notFound(PeerLookup::NoOwner)).logText,
            "연결을 거부했습니다: 연결한 프로세스를 찾을 수 없습니다 (소켓에 소유자가 없음)");
  EXPECT_EQ(peerVerdict(notFound(PeerLookup::OwnerGone)).logText,
            "연결을 거부했습니다: 연결한 프로세스가 이미 끝났습니다 (pid 4242)");
  EXPECT_EQ(peerVerdict(notFound(PeerLookup::Failed)).logText,
            "연결을 거부했습니다: 연결한 프로세스를 확인하지 못했습니다 (socket NETLINK_SOCK_DIAG: Too many "
            "open files)");
}

}  // namespace
