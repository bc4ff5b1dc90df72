#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include "platform/error_text.hpp"
#include "platform/owned_handle_win32.hpp"
#include "platform/socket.hpp"
#include "platform/socket_end.hpp"

namespace platform {

namespace {

// Reads and writes are overlapped operations that each wait on their own
// event and on the socket's closing event, so that shutdown() and the stall
// limit end a blocked one in a documented way: CancelIoEx "marks any
// outstanding I/O operations for the specified file handle ... regardless
// of which thread created the I/O operation", and the OVERLAPPED may be
// reused once GetOverlappedResult says the operation has completed
// (https://learn.microsoft.com/windows/win32/fileio/cancelioex-func; a
// socket is such a handle, and accept() gives it the listener's
// WSA_FLAG_OVERLAPPED). shutdown() alone is not enough: nothing in
// Microsoft's "shutdown function" page promises that it releases a send
// blocked on a peer that stopped reading, and under Wine it does not.
// writeNow() is left at "takes nothing now": Winsock has no send that
// neither waits nor may leave an overlapped operation pending, so the
// connection loop hands each of its replies to a writer thread here.
class WinSocket final : public Socket {
 public:
  explicit WinSocket(SOCKET s)
      : s_(s),
        closing_(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
        readDone_(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
        writeDone_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
  ~WinSocket() override { ::closesocket(s_); }
  WinSocket(const WinSocket&) = delete;
  WinSocket& operator=(const WinSocket&) = delete;

  size_t read(char* buf, size_t size) override {
    WSABUF piece{static_cast<ULONG>(size > kMaxPiece ? kMaxPiece : size), buf};
    DWORD flags = 0;
    OVERLAPPED op{};
    op.hEvent = readDone_.get();
    ResetEvent(readDone_.get());
    if (WSARecv(s_, &piece, 1, nullptr, &flags, &op, nullptr) != 0 && WSAGetLastError() != WSA_IO_PENDING) {
      return 0;
    }
    const std::optional<DWORD> n = await(op, INFINITE);
    return n ? static_cast<size_t>(*n) : 0;
  }

  // Sent in pieces of kMaxPiece at most: the stall limit starts afresh with
  // each piece the system takes, which a page that reads at all does far
  // sooner.
  Written write(std::string_view data, std::chrono::milliseconds stallLimit) override {
    while (!data.empty()) {
      WSABUF piece{static_cast<ULONG>(data.size() > kMaxPiece ? kMaxPiece : data.size()),
                   const_cast<char*>(data.data())};
      OVERLAPPED op{};
      op.hEvent = writeDone_.get();
      ResetEvent(writeDone_.get());
      if (WSASend(s_, &piece, 1, nullptr, 0, &op, nullptr) != 0 && WSAGetLastError() != WSA_IO_PENDING) {
        return Written::Failed;
      }
      bool stalled = false;
      const std::optional<DWORD> n = await(op, static_cast<DWORD>(stallLimit.count()), &stalled);
      if (!n || *n == 0) return stalled ? Written::Stalled : Written::Failed;
      data.remove_prefix(*n);
    }
    return Written::All;
  }

  void shutdown() override {
    SetEvent(closing_.get());
    ::shutdown(s_, SD_BOTH);
  }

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
    return TcpEndpoints{endpointFromNetwork(&local.sin_addr, local.sin_port),
                        endpointFromNetwork(&remote.sin_addr, remote.sin_port)};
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
  static constexpr size_t kMaxPiece = 64 * 1024;

  // Waits for op to complete, for the closing event, or for timeout (ms).
  // The bytes it moved, or nothing when it failed or was cancelled; stalled
  // tells a timeout apart. Returns only once op has completed, so that it
  // may be reused.
  std::optional<DWORD> await(OVERLAPPED& op, DWORD timeout, bool* stalled = nullptr) {
    const HANDLE events[] = {op.hEvent, closing_.get()};
    const DWORD woke = WaitForMultipleObjects(2, events, FALSE, timeout);
    DWORD moved = 0;
    DWORD flags = 0;
    if (woke == WAIT_OBJECT_0) {
      if (!WSAGetOverlappedResult(s_, &op, &moved, FALSE, &flags)) return std::nullopt;
      return moved;
    }
    if (stalled != nullptr) *stalled = woke == WAIT_TIMEOUT;
    CancelIoEx(reinterpret_cast<HANDLE>(s_), &op);
    WSAGetOverlappedResult(s_, &op, &moved, TRUE, &flags);
    return std::nullopt;
  }

  SOCKET s_;
  OwnedHandle closing_;    // set by shutdown(): every wait gives up
  OwnedHandle readDone_;   // the reader's operation has completed
  OwnedHandle writeDone_;  // the writer's operation has completed
};

bool isTemporaryAcceptError(int err) {
  return err == WSAEMFILE || err == WSAENOBUFS || err == WSAECONNRESET || err == WSAETIMEDOUT ||
         err == WSAEINTR;
}

class WinListener final : public Listener {
 public:
  WinListener(SOCKET s, std::string address) : s_(s), address_(std::move(address)) {}
  uint16_t port() const override {
    sockaddr_in local{};
    int size = sizeof local;
    if (::getsockname(s_, reinterpret_cast<sockaddr*>(&local), &size) != 0) return 0;
    return ntohs(local.sin_port);
  }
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
