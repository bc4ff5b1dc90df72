#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/error_text.hpp"
#include "platform/owned_fd_posix.hpp"
#include "platform/socket.hpp"
#include "platform/socket_end.hpp"

namespace platform {

namespace {

class PosixSocket final : public Socket {
 public:
  explicit PosixSocket(OwnedFd fd) : fd_(std::move(fd)) {}
  PosixSocket(const PosixSocket&) = delete;
  PosixSocket& operator=(const PosixSocket&) = delete;

  size_t read(char* buf, size_t size) override {
    for (;;) {
      ssize_t n = ::recv(fd_.get(), buf, size, 0);
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) return 0;
    }
  }

  // The socket stays blocking for the reader; each send asks not to wait
  // (MSG_DONTWAIT), and the wait for room is a poll with the stall limit,
  // started afresh after every byte that goes. A shutdown() from another
  // thread wakes the poll (the socket reports POLLHUP) and the send fails.
  Written write(std::string_view data, std::chrono::milliseconds stallLimit) override {
    while (!data.empty()) {
      const std::optional<size_t> n = writeNow(data);
      if (!n) return Written::Failed;
      if (*n > 0) {
        data.remove_prefix(*n);
        continue;
      }
      pollfd wanted{fd_.get(), POLLOUT, 0};
      const int ready = ::poll(&wanted, 1, static_cast<int>(stallLimit.count()));
      if (ready == 0) return Written::Stalled;
      if (ready < 0 && errno != EINTR) return Written::Failed;
    }
    return Written::All;
  }

  std::optional<size_t> writeNow(std::string_view data) override {
    for (;;) {
      // MSG_NOSIGNAL: a page that has gone must not kill the agent with SIGPIPE.
      const ssize_t n = ::send(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n >= 0) return static_cast<size_t>(n);
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return size_t{0};
      return std::nullopt;
    }
  }

  void shutdown() override { ::shutdown(fd_.get(), SHUT_RDWR); }

  std::optional<TcpEndpoints> endpoints() const override {
    sockaddr_in local{};
    sockaddr_in remote{};
    socklen_t localSize = sizeof local;
    socklen_t remoteSize = sizeof remote;
    if (::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&local), &localSize) != 0 ||
        ::getpeername(fd_.get(), reinterpret_cast<sockaddr*>(&remote), &remoteSize) != 0 ||
        local.sin_family != AF_INET || remote.sin_family != AF_INET) {
      return std::nullopt;
    }
    return TcpEndpoints{endpointFromNetwork(&local.sin_addr, local.sin_port),
                        endpointFromNetwork(&remote.sin_addr, remote.sin_port)};
  }

  std::optional<size_t> unreadBytes() const override {
    int count = 0;
    if (::ioctl(fd_.get(), FIONREAD, &count) != 0 || count < 0) return std::nullopt;
    return static_cast<size_t>(count);
  }

 private:
  OwnedFd fd_;
};

// Failures of accept that pass: the process ran out of descriptors or memory
// for a moment, or the peer gave up during the handshake.
bool isTemporaryAcceptError(int err) {
  return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM || err == ECONNRESET ||
         err == ETIMEDOUT || err == EPROTO || err == EPERM;
}

class PosixListener final : public Listener {
 public:
  PosixListener(OwnedFd fd, std::string address) : fd_(std::move(fd)), address_(std::move(address)) {}
  uint16_t port() const override {
    sockaddr_in local{};
    socklen_t size = sizeof local;
    if (::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&local), &size) != 0) return 0;
    return ntohs(local.sin_port);
  }
  PosixListener(const PosixListener&) = delete;
  PosixListener& operator=(const PosixListener&) = delete;

  Result<std::unique_ptr<Socket>> accept() override {
    for (;;) {
      OwnedFd fd(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (fd) {
        int one = 1;
        ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        return Result<std::unique_ptr<Socket>>::success(std::make_unique<PosixSocket>(std::move(fd)));
      }
      int err = errno;
      if (err == EINTR || err == ECONNABORTED) continue;
      return Result<std::unique_ptr<Socket>>::failure(
          errorText("accept tcp", address_, static_cast<unsigned long>(err)),
          isTemporaryAcceptError(err) ? ErrorKind::Temporary : ErrorKind::Other);
    }
  }

 private:
  OwnedFd fd_;
  std::string address_;
};

}  // namespace

Result<std::unique_ptr<Listener>> listenTcp(const std::string& host, uint16_t port) {
  using Listening = Result<std::unique_ptr<Listener>>;
  const std::string address = host + ":" + std::to_string(port);
  OwnedFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return Listening::failure(lastErrorText("listen tcp", address));
  // Lets a restarted agent take the port while old connections linger in
  // TIME_WAIT. It does not let anyone bind beside a listening socket: Linux
  // refuses a second bind of an address that has a listener.
  int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) {
    return Listening::failure(errorText("listen tcp", address, EINVAL));
  }
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd.get(), 4096) != 0) {
    const int code = errno;
    return Listening::failure(errorText("listen tcp", address, static_cast<unsigned long>(code)),
                              code == EADDRINUSE ? ErrorKind::AddressInUse : ErrorKind::Other);
  }
  return Listening::success(std::make_unique<PosixListener>(std::move(fd), address));
}

}  // namespace platform
