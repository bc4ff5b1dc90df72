#include "platform/socket.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace {

#ifdef _WIN32
using NativeSocket = SOCKET;
constexpr NativeSocket kNoSocket = INVALID_SOCKET;
void closeNative(NativeSocket s) { closesocket(s); }
#else
using NativeSocket = int;
constexpr NativeSocket kNoSocket = -1;
void closeNative(NativeSocket s) { close(s); }
#endif

sockaddr_in loopback(uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

// A plain socket of the test's own, doing what another program would do.
class RawSocket {
 public:
  RawSocket() {
#ifdef _WIN32
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
#endif
    s_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  }
  ~RawSocket() {
    if (s_ != kNoSocket) closeNative(s_);
  }
  RawSocket(const RawSocket&) = delete;
  RawSocket& operator=(const RawSocket&) = delete;

  bool setReuseAddress() {
    int one = 1;
    return setsockopt(s_, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&one), sizeof one) == 0;
  }
  bool bindLoopback(uint16_t port) {
    sockaddr_in addr = loopback(port);
    return bind(s_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  bool connectLoopback(uint16_t port) {
    sockaddr_in addr = loopback(port);
    return connect(s_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  uint16_t localPort() {
    sockaddr_in addr{};
    socklen_t size = sizeof addr;
    if (getsockname(s_, reinterpret_cast<sockaddr*>(&addr), &size) != 0) return 0;
    return ntohs(addr.sin_port);
  }

 private:
  NativeSocket s_;
};

// A port that nobody uses at the moment: the system picks one, we let it go.
uint16_t freePort() {
  RawSocket probe;
  return probe.bindLoopback(0) ? probe.localPort() : 0;
}

TEST(ListenTcp, ASecondListenerOnTheSameAddressIsRefusedAsAddressInUse) {
  const uint16_t port = freePort();
  ASSERT_NE(port, 0);
  auto first = platform::listenTcp("127.0.0.1", port);
  ASSERT_TRUE(first.value) << first.error;
  auto second = platform::listenTcp("127.0.0.1", port);
  EXPECT_FALSE(second.value);
  EXPECT_EQ(second.kind, ErrorKind::AddressInUse);
  EXPECT_EQ(second.error.rfind("listen tcp 127.0.0.1:" + std::to_string(port) + ": ", 0), 0u) << second.error;
}

// What a program after the page's connections would try.
TEST(ListenTcp, NoSocketBindsBesideTheListenerEvenWithSoReuseaddr) {
  const uint16_t port = freePort();
  ASSERT_NE(port, 0);
  auto listening = platform::listenTcp("127.0.0.1", port);
  ASSERT_TRUE(listening.value) << listening.error;
  RawSocket intruder;
  ASSERT_TRUE(intruder.setReuseAddress());
  EXPECT_FALSE(intruder.bindLoopback(port));
}

// A restarted agent: its predecessor closed its connections first, so they
// linger in TIME_WAIT on the port.
TEST(ListenTcp, ANewListenerBindsAtOnceAfterOneWhoseConnectionsLinger) {
  const uint16_t port = freePort();
  ASSERT_NE(port, 0);
  {
    auto first = platform::listenTcp("127.0.0.1", port);
    ASSERT_TRUE(first.value) << first.error;
    for (int i = 0; i < 20; ++i) {
      RawSocket client;
      ASSERT_TRUE(client.connectLoopback(port));
      auto accepted = first.value->accept();
      ASSERT_TRUE(accepted.value) << accepted.error;
      accepted.value.reset();  // the agent's side closes first
    }
  }
  auto again = platform::listenTcp("127.0.0.1", port);
  EXPECT_TRUE(again.value) << again.error;
}

// The peer check asks the system about a connection by these ends, so a
// byte in the wrong order would refuse every page.
TEST(ListenTcp, AnAcceptedConnectionKnowsBothItsEnds) {
  const uint16_t port = freePort();
  ASSERT_NE(port, 0);
  auto listening = platform::listenTcp("127.0.0.1", port);
  ASSERT_TRUE(listening.value) << listening.error;
  RawSocket client;
  ASSERT_TRUE(client.connectLoopback(port));
  auto accepted = listening.value->accept();
  ASSERT_TRUE(accepted.value) << accepted.error;
  const std::optional<platform::TcpEndpoints> ends = accepted.value->endpoints();
  ASSERT_TRUE(ends);
  EXPECT_EQ(ends->local, (platform::TcpEndpoint{{127, 0, 0, 1}, port}));
  EXPECT_EQ(ends->remote, (platform::TcpEndpoint{{127, 0, 0, 1}, client.localPort()}));
}

#ifndef _WIN32
// Out of descriptors, the listener must say the failure passes: the server
// backs off and retries then, where any other failure ends it. The
// connection waits in the backlog meanwhile and is had once one is free.
TEST(ListenTcp, AcceptOutOfDescriptorsIsTemporary) {
  const uint16_t port = freePort();
  ASSERT_NE(port, 0);
  auto listening = platform::listenTcp("127.0.0.1", port);
  ASSERT_TRUE(listening.value) << listening.error;
  RawSocket client;
  ASSERT_TRUE(client.connectLoopback(port));

  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  const int lowestFree = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(lowestFree, 0);
  close(lowestFree);
  rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(lowestFree);  // no descriptor left to give
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
  auto refused = listening.value->accept();
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.kind, ErrorKind::Temporary) << refused.error;
  EXPECT_EQ(refused.error.rfind("accept tcp 127.0.0.1:" + std::to_string(port) + ": ", 0), 0u)
      << refused.error;

  auto accepted = listening.value->accept();
  EXPECT_TRUE(accepted.value) << accepted.error;
}
#endif

}  // namespace
