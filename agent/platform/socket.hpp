#pragma once
// TCP sockets for the loopback listener and its connections.
// socket_posix.cpp and socket_win32.cpp implement them.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "result.hpp"

namespace platform {

// One end of an IPv4 TCP connection.
struct TcpEndpoint {
  std::array<uint8_t, 4> address{};  // in the order written, 127.0.0.1 as {127, 0, 0, 1}
  uint16_t port = 0;

  bool operator==(const TcpEndpoint&) const = default;
};

// Both ends of a connection as seen from our side.
struct TcpEndpoints {
  TcpEndpoint local;
  TcpEndpoint remote;
};

// How long a write waits for the peer to take a byte before it gives up.
inline constexpr std::chrono::milliseconds kSendStallLimit{60'000};

// How a write ended.
enum class Written {
  All,      // every byte was handed to the system
  Failed,   // the connection failed or was shut down
  Stalled,  // the peer took no byte for the stall limit: the connection is useless
};

// One accepted TCP connection. read() is used by one thread at a time, as is
// write() (and writeNow()); shutdown() may be called from any thread at any
// time. Only the owner destroys it, which closes it.
class Socket {
 public:
  virtual ~Socket() = default;
  // Reads up to size bytes. Returns the number read; 0 at end of stream or on error.
  virtual size_t read(char* buf, size_t size) = 0;
  // Writes all of data, waiting for the peer as long as it takes some bytes
  // within stallLimit of the last ones it took (or of the call).
  virtual Written write(std::string_view data, std::chrono::milliseconds stallLimit) = 0;
  // Writes what the system takes at once, without waiting: the number of
  // bytes taken (0 when it has no room now, or when the system cannot write
  // without waiting), or nothing when the connection has failed.
  virtual std::optional<size_t> writeNow(std::string_view /*data*/) { return size_t{0}; }
  // Stops both directions: a blocked read returns 0, a blocked write fails,
  // later writes fail.
  virtual void shutdown() = 0;
  // write() with the usual stall limit; false unless all was written.
  bool writeAll(std::string_view data) { return write(data, kSendStallLimit) == Written::All; }
  // Our end and the peer's; nothing when the system cannot say.
  virtual std::optional<TcpEndpoints> endpoints() const { return std::nullopt; }
  // How many received bytes wait in the system for a read; nothing when the
  // system cannot say.
  virtual std::optional<size_t> unreadBytes() const { return std::nullopt; }
};

class Listener {
 public:
  virtual ~Listener() = default;
  // The next connection. A failure that passes by itself (out of descriptors
  // or memory for a moment) has the kind Temporary: worth retrying after a pause.
  virtual Result<std::unique_ptr<Socket>> accept() = 0;
  // The port it listens on (the one the system chose when asked for 0).
  virtual uint16_t port() const = 0;
};

// Binds and listens on host:port (IPv4). No other process can bind the same
// address while the listener is open, and a new listener can bind it as soon
// as this one is gone, even when connections it accepted linger in TIME_WAIT.
// A failure reads "listen tcp 127.0.0.1:9400: <system message>", with the
// kind AddressInUse when another socket holds host:port.
Result<std::unique_ptr<Listener>> listenTcp(const std::string& host, uint16_t port);

}  // namespace platform
