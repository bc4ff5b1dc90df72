#include "peer_policy.hpp"

using platform::Known;
using platform::PeerLookup;

namespace {

PeerVerdict refuse(const std::string& why) { return {PeerDecision::Refuse, "연결을 거부했습니다: " + why}; }

PeerVerdict byUser(const platform::PeerOwnerFacts& facts) {
  // The system's own account may already act as any user, so refusing it
  // protects nothing; filtering proxies that intercept loopback run as it.
  if (facts.localSystem || facts.sameUser == Known::Yes) return {PeerDecision::Accept, {}};
  if (facts.sameUser == Known::No) return refuse("다른 사용자의 프로세스입니다 (" + facts.owner + ")");
  // We may not read the owner's token: another user's process looks like
  // this, and so does an elevated browser of our own user. The session
  // tells them apart.
  switch (facts.sameSession) {
    case Known::Yes:
      return {PeerDecision::Accept, {}};
    case Known::No:
      return refuse("다른 세션의 프로세스입니다 (" + facts.owner + ")");
    case Known::Unknown:
      break;
  }
  return refuse("연결한 프로세스의 사용자를 알 수 없습니다 (" + facts.owner + ")");
}

}  // namespace

PeerVerdict peerVerdict(const platform::PeerOwnerFacts& facts) {
  switch (facts.lookup) {
    case PeerLookup::Unavailable:
      return {PeerDecision::Accept, {}};
    case PeerLookup::NoOwner:
      return refuse("연결한 프로세스를 찾을 수 없습니다 (소켓에 소유자가 없음)");
    case PeerLookup::OwnerGone:
      return refuse("연결한 프로세스가 이미 끝났습니다 (" + facts.owner + ")");
    case PeerLookup::Failed:
      return refuse("연결한 프로세스를 확인하지 못했습니다 (" + facts.detail + ")");
    case PeerLookup::Found:
      break;
  }
  return byUser(facts);
}

std::string peerCheckOffLog(const std::string& why) {
  return "연결한 프로세스의 사용자를 확인할 방법이 없어 다른 사용자의 연결도 받습니다: " + why;
}

std::string peerCheckSlowLog(const std::string& why) {
  return "소켓 진단(netlink)을 쓸 수 없어 연결한 프로세스를 /proc/net/tcp로 확인합니다(느림): " + why;
}
