#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <cstring>

#include "platform/error_text.hpp"
#include "platform/socket.hpp"

namespace platform {

namespace {

class WinSocket final : public Socket {
 public:
  explicit WinSocket(SOCKET s) : s_(s) {}
  ~WinSocket() override { ::closesocket(s_); }
  WinSocket(const WinSocket&) = delete;
  WinSocket& operator=(const WinSocket&) = delete;

  size_t read(char* buf, size_t size) override {
    int n = ::recv(s_, buf, static_cast<int>(size > 0x40000000 ? 0x40000000 : size), 0);
    return n > 0 ? static_cast<size_t>(n) : 0;
  }

  bool writeAll(std::string_view data) override {
    while (!data.empty()) {
      int chunk = static_cast<int>(data.size() > 0x40000000 ? 0x40000000 : data.size());
      int n = ::send(s_, data.data(), chunk, 0);
      if (n == SOCKET_ERROR) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  void shutdown() override { ::shutdown(s_, SD_BOTH); }

  std::optional<TcpEndpoints> endpoints() const override {
    sockaddr_in local{};
    sockaddr_in remote{};
    int localSize = sizeof local;
    int remoteSize = sizeof remote;
    if (::getsockname(s_, reinterpret_cast<sockaddr*>(&local), &localSize) != 0 ||
        ::getpeername(s_, reinterpret_cast<sockaddr*>(&remote), &remoteSize) != 0 ||
        local.sin_family != AF_INET || remote.sin_family != AF_INET) {
      return std::nullopt;
    }
    return TcpEndpoints{toEndpoint(local), toEndpoint(remote)};
  }

  // "ioctlsocket function": FIONREAD on a stream socket gives the amount of
  // data that one recv would return, which is what the early-data check
  // needs: whether anything at all is waiting.
  std::optional<size_t> unreadBytes() const override {
    u_long count = 0;
    if (::ioctlsocket(s_, FIONREAD, &count) != 0) return std::nullopt;
    return static_cast<size_t>(count);
  }

 private:
  static TcpEndpoint toEndpoint(const sockaddr_in& addr) {
    TcpEndpoint endpoint;
    std::memcpy(endpoint.address.data(), &addr.sin_addr, 4);
    endpoint.port = ntohs(addr.sin_port);
    return endpoint;
  }

  SOCKET s_;
};

bool isTemporaryAcceptError(int err) {
  return err == WSAEMFILE || err == WSAENOBUFS || err == WSAECONNRESET || err == WSAETIMEDOUT ||
         err == WSAEINTR;
}

class WinListener final : public Listener {
 public:
  WinListener(SOCKET s, std::string address) : s_(s), address_(std::move(address)) {}
  ~WinListener() override { ::closesocket(s_); }
  WinListener(const WinListener&) = delete;
  WinListener& operator=(const WinListener&) = delete;

  Result<std::unique_ptr<Socket>> accept() override {
    for (;;) {
      SOCKET s = ::accept(s_, nullptr, nullptr);
      if (s != INVALID_SOCKET) {
        // A child process must never hold a page's connection open.
        SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
        BOOL one = TRUE;
        ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
        return Result<std::unique_ptr<Socket>>::success(std::make_unique<WinSocket>(s));
      }
      int err = WSAGetLastError();
      if (err == WSAECONNABORTED) continue;
      return Result<std::unique_ptr<Socket>>::failure(
          errorText("accept tcp", address_, static_cast<unsigned long>(err)),
          isTemporaryAcceptError(err) ? ErrorKind::Temporary : ErrorKind::Other);
    }
  }

 private:
  SOCKET s_;
  std::string address_;
};

}  // namespace

Result<std::unique_ptr<Listener>> listenTcp(const std::string& host, uint16_t port) {
  using Listening = Result<std::unique_ptr<Listener>>;
  const std::string address = host + ":" + std::to_string(port);
  auto failure = [&](unsigned long code) {
    return Listening::failure(errorText("listen tcp", address, code),
                              code == WSAEADDRINUSE ? ErrorKind::AddressInUse : ErrorKind::Other);
  };
  WSADATA data;
  if (int err = WSAStartup(MAKEWORD(2, 2), &data); err != 0) return failure(static_cast<unsigned long>(err));
  SOCKET s = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                        WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return failure(static_cast<unsigned long>(WSAGetLastError()));
  // The listener sets neither SO_EXCLUSIVEADDRUSE nor SO_REUSEADDR, after
  // Microsoft's "Using SO_REUSEADDR and SO_EXCLUSIVEADDRUSE"
  // (https://learn.microsoft.com/windows/win32/winsock/using-so-reuseaddr-and-so-exclusiveaddruse):
  // - With SO_EXCLUSIVEADDRUSE the port cannot be bound again until every
  //   connection accepted on it has become inactive. The agent is the side
  //   that closes first, so its connections linger in TIME_WAIT (up to four
  //   minutes) and a restarted agent would be told the port is in use.
  // - SO_REUSEADDR on our socket would make the port sharable: another
  //   process that sets it too could then bind beside us and take our
  //   connections.
  // - With neither, enhanced socket security (Windows Server 2003 and
  //   later, on by default) makes the socket not sharable: a second bind of
  //   127.0.0.1:9400 fails, with or without SO_REUSEADDR and whatever the
  //   user account, and connections of an earlier listener do not hold the
  //   port. A bind of the wildcard address to the same port still succeeds,
  //   as it would beside SO_EXCLUSIVEADDRUSE, but it gets every address
  //   except the one we are bound to.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) {
    ::closesocket(s);
    return failure(WSAEINVAL);
  }
  if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(s, SOMAXCONN) != 0) {
    unsigned long err = static_cast<unsigned long>(WSAGetLastError());
    ::closesocket(s);
    return failure(err);
  }
  return Listening::success(std::make_unique<WinListener>(s, address));
}

}  // namespace platform
