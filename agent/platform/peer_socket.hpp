#pragma once
// Which of the sockets a system lists is the peer's own end of one of our
// connections. Asked for one socket by its ends, a system may answer with
// another that merely shares an address and port: Linux's socket
// diagnostics, for one, fall back to the listening socket on the peer's
// port when the peer's socket is bound to a device. A listener holds the
// port, not the connection, and its owner says nothing of who connected.
#include "platform/socket.hpp"

namespace platform {

// One TCP socket as a system describes it.
struct ListedSocket {
  bool listening = false;
  TcpEndpoint local;
  TcpEndpoint remote;
};

// Whether `listed` is the peer's end of the connection whose ends, as we
// see them, are `ours`: connected, not listening, with our remote end as
// its local end and our local end as its remote end.
inline bool isPeerSocket(const ListedSocket& listed, const TcpEndpoints& ours) {
  return !listed.listening && listed.local == ours.remote && listed.remote == ours.local;
}

}  // namespace platform
