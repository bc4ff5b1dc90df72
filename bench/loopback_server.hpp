#pragma once
// A bare TCP server on an ephemeral loopback port, for the limits: it does
// what the agent does on the socket with nothing else around it. It runs in
// a process of its own, as the agent does, so that every exchange with it
// pays the same switch between processes that an exchange with the agent
// pays.
#include <sys/types.h>

#include <cstdint>
#include <functional>

namespace bench {

class LoopbackServer {
 public:
  // handle(fd) serves one accepted connection, in the server's process; the
  // server closes fd after it. With threadPerConnection each connection gets
  // a thread of its own; otherwise they are served one after another.
  // prepare() runs in the server's process before it serves, and the
  // constructor returns only after it: the server touches the pages it will
  // send there, as the agent has its bytes at hand when it writes them.
  LoopbackServer(
      const std::function<void(int)>& handle, bool threadPerConnection,
      const std::function<void()>& prepare = [] {});
  ~LoopbackServer();  // ends the server's process
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  bool ok() const { return server_ > 0; }
  uint16_t port() const { return port_; }

 private:
  pid_t server_ = -1;
  uint16_t port_ = 0;
};

// Reads exactly size bytes; false at end of stream.
bool readExactly(int fd, char* buf, size_t size);

}  // namespace bench
