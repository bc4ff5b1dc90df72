/*
 * Binds and listens in the calling process, then forks a child that accepts connections and hands
 * each one to a callback until it is killed. Listening before the fork lets the parent learn the
 * port, and clients that connect early wait in the backlog. A pipe holds the constructor until the
 * child has prepared, and the destructor kills and reaps that child.
 */
#include "loopback_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace bench {
namespace {

[[noreturn]] void serve(int listenFd, const std::function<void(int)>& handle, bool threadPerConnection) {
  for (;;) {
    const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      _exit(1);
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (threadPerConnection) {
      // fd is copied because the next turn of the loop has another; handle can be a reference
      // because serve never returns.
      std::thread([&handle, fd] {
        handle(fd);
        ::close(fd);
      }).detach();
    } else {
      handle(fd);
      ::close(fd);
    }
  }
}

}  // namespace

LoopbackServer::LoopbackServer(const std::function<void(int)>& handle, bool threadPerConnection,
                               const std::function<void()>& prepare) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  // sin_port stays 0, so bind picks a free port and getsockname reads it back.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof addr;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4096) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
    ::close(fd);
    return;
  }
  port_ = ntohs(addr.sin_port);
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) {
    ::close(fd);
    return;
  }
  // Forked while the benchmark runs no other thread; the server process
  // lives until the destructor kills it.
  server_ = ::fork();
  if (server_ == 0) {
    ::close(ready[0]);
    prepare();
    ::close(ready[1]);  // tells the constructor the server is ready
    serve(fd, handle, threadPerConnection);
  }
  ::close(ready[1]);
  // No byte ever arrives: read returns 0 once no write end is open, which is why the parent closes
  // its own first.
  char ignored;
  while (::read(ready[0], &ignored, 1) < 0 && errno == EINTR) {
  }
  ::close(ready[0]);
  ::close(fd);
}

LoopbackServer::~LoopbackServer() {
  // Without a child server_ is -1, and kill(-1) would signal every process it may reach.
  if (server_ <= 0) return;
  ::kill(server_, SIGKILL);
  int status = 0;
  while (::waitpid(server_, &status, 0) < 0 && errno == EINTR) {
  }
}

bool readExactly(int fd, char* buf, size_t size) {
  size_t got = 0;
  while (got < size) {
    const ssize_t n = ::recv(fd, buf + got, size - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace bench
