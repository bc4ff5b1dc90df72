#pragma once
// A bare TCP server on an ephemeral loopback port, for the limits: it does
// what the agent does on the socket with nothing else around it.
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace bench {

class LoopbackServer {
 public:
  // handle(fd) serves one accepted connection; the server closes fd after it.
  // With threadPerConnection each connection gets a thread of its own;
  // otherwise they are served one after another on the accept thread.
  // Clients close their connections before the server is destroyed, so
  // that every handler returns.
  LoopbackServer(std::function<void(int)> handle, bool threadPerConnection);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  bool ok() const { return listenFd_ >= 0; }
  uint16_t port() const { return port_; }

 private:
  void acceptLoop();

  std::function<void(int)> handle_;
  bool threadPerConnection_;
  int listenFd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  std::vector<std::thread> workers_;  // only touched by the accept thread until it is joined
};

// Reads exactly size bytes; false at end of stream.
bool readExactly(int fd, char* buf, size_t size);

}  // namespace bench
