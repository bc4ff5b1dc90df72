/*
 * Checks that isPeerSocket() recognises the socket at the other end of our connection. A listed
 * socket gives its ends from its own side, so the match is mirrored: its local end must be our
 * remote end and its remote end our local one. A listener is refused even when both ends match.
 */
#include "platform/peer_socket.hpp"

#include <gtest/gtest.h>

namespace {

using platform::ListedSocket;
using platform::TcpEndpoint;

// Our connection: the agent on 127.0.0.1:9400, a page's socket on
// 127.0.0.1:3000 (a port a learner's server may listen on too).
const TcpEndpoint agentEnd{{127, 0, 0, 1}, 9400};
const TcpEndpoint pageEnd{{127, 0, 0, 1}, 3000};
const platform::TcpEndpoints ours{agentEnd, pageEnd};
// What a socket connected to nothing shows as its remote end.
const TcpEndpoint nowhere{{0, 0, 0, 0}, 0};

TEST(PeerSocket, OnlyThePeersConnectedSocketCounts) {
  struct Case {
    const char* what;
    ListedSocket listed;
    bool isPeer;
  };
  const Case cases[] = {
      {"the peer's socket", {false, pageEnd, agentEnd}, true},
      {"a listener on the peer's port, as the table lists it", {true, pageEnd, nowhere}, false},
      {"a listener, as Linux's lookup answers with it", {true, pageEnd, agentEnd}, false},
      {"a connected socket with no remote end", {false, pageEnd, nowhere}, false},
      {"our own socket", {false, agentEnd, pageEnd}, false},
      {"another port on the peer's side", {false, {{127, 0, 0, 1}, 3001}, agentEnd}, false},
      {"another address on the peer's side", {false, {{127, 0, 0, 2}, 3000}, agentEnd}, false},
      {"connected to another port", {false, pageEnd, {{127, 0, 0, 1}, 9401}}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(platform::isPeerSocket(c.listed, ours), c.isPeer) << c.what;
}

}  // namespace
