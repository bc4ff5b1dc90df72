// The limits: the same work as the agent's scenarios with the agent taken
// out. The fixture program's output goes straight into a minimal reader
// through a pipe, and the exact bytes the agent would send cross a bare
// loopback TCP connection. An agent figure can at best match the tighter
// of the two.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include "loopback_server.hpp"
#include "measure.hpp"
#include "processes.hpp"
#include "requests.hpp"
#include "scenarios.hpp"

namespace bench {
namespace {

constexpr size_t kReadSize = 64 * 1024;

double seconds(int64_t ns) { return static_cast<double>(ns) / 1e9; }

// Builds the fixture program for script with the compiler stand-in, as the
// agent's compile would; returns the executable's path, empty on failure.
std::string buildProgram(const Settings& settings, const std::string& name, const std::string& script,
                         std::string& error) {
  const std::filesystem::path dir = std::filesystem::path(settings.scratch) / "limits" / name;
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  const std::string source = (dir / "playground.파로").string();
  std::ofstream(source, std::ios::binary) << script;
  Spawn spawn;
  spawn.argv = {settings.fixturesDir + "/fixture-compiler", "--no-pause", source};
  if (runProcess(spawn, error) != 0) {
    if (error.empty()) error = "the compiler stand-in failed on " + source;
    return {};
  }
  return (dir / "playground.exe").string();
}

// Runs program with its standard output into a pipe and hands each chunk
// read to consume(chunk). Returns the time from start to end of stream and
// exit, -1 on failure.
template <class Consume>
int64_t readProgramOutput(const std::string& program, Consume&& consume, std::string& error) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    error = "pipe failed";
    return -1;
  }
  std::vector<char> buf(kReadSize);
  const int64_t start = monotonicNs();
  Spawn spawn;
  spawn.argv = {program};
  spawn.stdoutFd = fds[1];
  const pid_t pid = startProcess(spawn, error);
  ::close(fds[1]);
  if (pid < 0) {
    ::close(fds[0]);
    return -1;
  }
  for (;;) {
    const ssize_t n = ::read(fds[0], buf.data(), buf.size());
    if (n <= 0) break;
    consume(std::string_view(buf.data(), static_cast<size_t>(n)));
  }
  ::close(fds[0]);
  const int status = waitProcess(pid);
  const int64_t elapsed = monotonicNs() - start;
  if (status != 0) {
    error = program + " exited with " + std::to_string(status);
    return -1;
  }
  return elapsed;
}

// Seconds to run program into a reader that only counts its lines.
double pipeSeconds(const std::string& program, int64_t expectedLines, std::string& error) {
  int64_t lines = 0;
  const int64_t elapsed = readProgramOutput(
      program,
      [&](std::string_view chunk) {
        for (const char* p = chunk.data();
             (p = static_cast<const char*>(
                  std::memchr(p, '\n', static_cast<size_t>(chunk.data() + chunk.size() - p)))) != nullptr;
             ++p) {
          ++lines;
        }
      },
      error);
  if (elapsed >= 0 && lines != expectedLines) {
    error = "pipe limit: " + std::to_string(lines) + " lines instead of " + std::to_string(expectedLines);
  }
  return seconds(elapsed);
}

// The stamp delays straight from the pipe, in microseconds.
std::vector<double> pipeStampDelays(const std::string& program, std::string& error) {
  std::vector<double> delays;
  std::string pending;
  readProgramOutput(
      program,
      [&](std::string_view chunk) {
        const int64_t arrived = monotonicNs();
        pending.append(chunk);
        size_t newline;
        while ((newline = pending.find('\n')) != std::string::npos) {
          int64_t written = 0;
          std::from_chars(pending.data(), pending.data() + newline, written);
          delays.push_back(static_cast<double>(arrived - written) / 1e3);
          pending.erase(0, newline + 1);
        }
      },
      error);
  return delays;
}

// The stamp delays through a minimal relay process, the agent's path with
// nothing else: it reads the program's pipe and sends what each read
// brought over a loopback connection. Microseconds from write to arrival.
std::vector<double> relayStampDelays(const std::string& program, std::string& error) {
  std::vector<double> delays;
  const int listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof addr;
  int fds[2];
  if (listenFd < 0 || ::bind(listenFd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listenFd, 1) != 0 ||
      ::getsockname(listenFd, reinterpret_cast<sockaddr*>(&addr), &length) != 0 ||
      ::pipe2(fds, O_CLOEXEC) != 0) {
    error = "relay limit: set-up failed";
    if (listenFd >= 0) ::close(listenFd);
    return delays;
  }
  const pid_t relay = ::fork();
  if (relay == 0) {
    ::close(fds[1]);
    std::string ignored;
    const int out = connectLoopback(ntohs(addr.sin_port), ignored);
    std::vector<char> buf(kReadSize);
    for (;;) {
      const ssize_t n = ::read(fds[0], buf.data(), buf.size());
      if (n <= 0 || !sendAll(out, std::string_view(buf.data(), static_cast<size_t>(n)))) break;
    }
    _exit(0);
  }
  ::close(fds[0]);
  const int in = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
  ::close(listenFd);
  Spawn spawn;
  spawn.argv = {program};
  spawn.stdoutFd = fds[1];
  const pid_t pid = startProcess(spawn, error);
  ::close(fds[1]);
  std::vector<char> buf(kReadSize);
  std::string pending;
  for (;;) {
    const ssize_t n = in < 0 ? 0 : ::recv(in, buf.data(), buf.size(), 0);
    if (n <= 0) break;
    const int64_t arrived = monotonicNs();
    pending.append(buf.data(), static_cast<size_t>(n));
    size_t newline;
    while ((newline = pending.find('\n')) != std::string::npos) {
      int64_t written = 0;
      std::from_chars(pending.data(), pending.data() + newline, written);
      delays.push_back(static_cast<double>(arrived - written) / 1e3);
      pending.erase(0, newline + 1);
    }
  }
  if (in >= 0) ::close(in);
  if (pid > 0) waitProcess(pid);
  waitProcess(relay);
  return delays;
}

// Reads one byte of every page of bytes, so that a forked process has them
// mapped before it is timed.
void touchPages(const std::string& bytes) {
  volatile char sink = 0;
  for (size_t i = 0; i < bytes.size(); i += 4096) sink = static_cast<char>(sink ^ bytes[i]);
}

// Seconds to carry bytes over a fresh loopback connection, written in one
// go on one side and read in big chunks on the other.
double tcpTransferSeconds(const std::string& bytes, std::string& error) {
  LoopbackServer server([&](int fd) { sendAll(fd, bytes); }, false, [&] { touchPages(bytes); });
  if (!server.ok()) {
    error = "loopback server failed";
    return 0;
  }
  std::vector<char> buf(1 << 20);
  const int64_t start = monotonicNs();
  const int fd = connectLoopback(server.port(), error);
  if (fd < 0) return 0;
  size_t received = 0;
  for (;;) {
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) break;
    received += static_cast<size_t>(n);
  }
  const int64_t elapsed = monotonicNs() - start;
  ::close(fd);
  if (received != bytes.size()) error = "loopback transfer: bytes lost";
  return seconds(elapsed);
}

// A bare server that answers every ping frame with a pong frame.
LoopbackServer pongServer(const std::string& ping, const std::string& pong) {
  return LoopbackServer(
      [ping, pong](int fd) {
        std::vector<char> buf(ping.size());
        while (readExactly(fd, buf.data(), buf.size()) && sendAll(fd, pong)) {
        }
      },
      true);
}

// Ping frames answered by pong frames on a bare socket: round trips in
// microseconds, one connection.
std::vector<double> tcpPingTrips(int64_t count, std::string& error) {
  const std::string ping = maskedFrame(0x1, kPing);
  const std::string pong = serverFrame(0x1, kPong);
  LoopbackServer server = pongServer(ping, pong);
  std::vector<double> trips;
  const int fd = connectLoopback(server.port(), error);
  if (fd < 0) return trips;
  std::vector<char> buf(pong.size());
  for (int64_t i = 0; i < count; ++i) {
    const int64_t start = monotonicNs();
    if (!sendAll(fd, ping) || !readExactly(fd, buf.data(), buf.size())) break;
    trips.push_back(static_cast<double>(monotonicNs() - start) / 1e3);
  }
  ::close(fd);
  return trips;
}

double tcpParallelPingRate(int connections, int64_t pingsEach, std::string& error) {
  const std::string ping = maskedFrame(0x1, kPing);
  const std::string pong = serverFrame(0x1, kPong);
  LoopbackServer server = pongServer(ping, pong);
  std::vector<int> fds;
  for (int i = 0; i < connections; ++i) {
    const int fd = connectLoopback(server.port(), error);
    if (fd < 0) break;
    fds.push_back(fd);
  }
  const int64_t start = monotonicNs();
  std::vector<std::thread> threads;
  for (int fd : fds) {
    threads.emplace_back([&, fd] {
      std::vector<char> buf(pong.size());
      for (int64_t i = 0; i < pingsEach; ++i) {
        if (!sendAll(fd, ping) || !readExactly(fd, buf.data(), buf.size())) break;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  const int64_t elapsed = monotonicNs() - start;
  for (int fd : fds) ::close(fd);
  return static_cast<double>(pingsEach * static_cast<int64_t>(fds.size())) / seconds(elapsed);
}

// The bytes of a whole agent connection (handshake, ping, close) on a bare
// socket, served one connection after another: connections per second.
double tcpConnectionRate(int64_t count, std::string& error) {
  const std::string request = handshakeRequest();
  const std::string reply =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n";
  const std::string ping = maskedFrame(0x1, kPing);
  const std::string pong = serverFrame(0x1, kPong);
  const std::string close = maskedFrame(0x8, std::string_view("\x03\xe8", 2));
  const std::string closeEcho = serverFrame(0x8, std::string_view("\x03\xe8", 2));
  LoopbackServer server(
      [&](int fd) {
        std::vector<char> buf(request.size());
        if (readExactly(fd, buf.data(), request.size()) && sendAll(fd, reply) &&
            readExactly(fd, buf.data(), ping.size()) && sendAll(fd, pong) &&
            readExactly(fd, buf.data(), close.size())) {
          sendAll(fd, closeEcho);
        }
        ::shutdown(fd, SHUT_RDWR);
      },
      false);
  std::vector<char> buf(reply.size());
  const int64_t start = monotonicNs();
  for (int64_t i = 0; i < count; ++i) {
    const int fd = connectLoopback(server.port(), error);
    if (fd < 0) return 0;
    const bool ok = sendAll(fd, request) && readExactly(fd, buf.data(), reply.size()) && sendAll(fd, ping) &&
                    readExactly(fd, buf.data(), pong.size()) && sendAll(fd, close) &&
                    readExactly(fd, buf.data(), closeEcho.size()) && !readExactly(fd, buf.data(), 1);
    ::close(fd);
    if (!ok) {
      error = "loopback connection exchange failed";
      return 0;
    }
  }
  return static_cast<double>(count) / seconds(monotonicNs() - start);
}

// The frames the agent sends for count lines, as one byte string.
template <class Line>
std::string agentFrames(int64_t count, Line&& line) {
  std::string bytes;
  for (int64_t i = 1; i <= count; ++i) bytes += serverFrame(0x1, stdoutMessage(line(i)));
  return bytes;
}

Figure limitFigure(std::string name, std::string unit, Better better, std::string limitName) {
  Figure figure;
  figure.name = std::move(name);
  figure.unit = std::move(unit);
  figure.better = better;
  figure.limitName = std::move(limitName);
  return figure;
}

}  // namespace

ScenarioResult measureLimits(const Settings& settings) {
  ScenarioResult result{"limits", {}, {}, {}};
  std::string& error = result.error;
  const std::string linesProgram = buildProgram(settings, "throughput", throughputScript(settings), error);
  const std::string bulkProgram = buildProgram(settings, "bulk", bulkScript(settings), error);
  const std::string stampProgram = buildProgram(settings, "latency", latencyScript(settings), error);
  if (!error.empty()) return result;

  const std::string lineFrames = agentFrames(
      settings.throughputLines, [](int64_t i) { return std::string(kThroughputPrefix) + std::to_string(i); });
  const std::string bulkFrames =
      agentFrames(settings.bulkLines, [](int64_t) { return std::string(kBulkLineLength, 'a'); });
  const double lines = static_cast<double>(settings.throughputLines);
  const double megabytes = static_cast<double>(settings.bulkLines) * (kBulkLineLength + 1) / 1e6;

  // Named "<scenario>: <agent figure>" so that each finds the figure it bounds.
  Figure pipeLines =
      limitFigure("throughput: lines per second, run to run_exit", "lines/s", Better::Higher, "pipe");
  Figure tcpLines =
      limitFigure("throughput: lines per second, run to run_exit", "lines/s", Better::Higher, "TCP");
  Figure pipeBulk =
      limitFigure("bulk: MB of output per second (1000-byte lines)", "MB/s", Better::Higher, "pipe");
  Figure tcpBulk =
      limitFigure("bulk: MB of output per second (1000-byte lines)", "MB/s", Better::Higher, "TCP");
  Figure pipeP50 = limitFigure("latency: line delay p50 (write to arrival)", "us", Better::Lower, "pipe");
  Figure pipeP99 = limitFigure("latency: line delay p99", "us", Better::Lower, "pipe");
  Figure relayP50 = limitFigure("latency: line delay p50 (write to arrival)", "us", Better::Lower, "relay");
  Figure relayP99 = limitFigure("latency: line delay p99", "us", Better::Lower, "relay");
  Figure tcpP50 = limitFigure("ping: ping round trip p50", "us", Better::Lower, "TCP");
  Figure tcpP99 = limitFigure("ping: ping round trip p99", "us", Better::Lower, "TCP");
  Figure tcpRate = limitFigure(
      "ping: pings per second over " + std::to_string(settings.parallelPingConnections) + " connections",
      "pings/s", Better::Higher, "TCP");
  Figure tcpConnections = limitFigure("connections: connect + handshake + ping + close, sequential", "conn/s",
                                      Better::Higher, "TCP");

  for (int round = 0; round < settings.rounds && error.empty(); ++round) {
    const RoundCost noAgent{};
    result.costs.push_back(noAgent);
    pipeLines.rounds.push_back(lines / pipeSeconds(linesProgram, settings.throughputLines, error));
    tcpLines.rounds.push_back(lines / tcpTransferSeconds(lineFrames, error));
    pipeBulk.rounds.push_back(megabytes / pipeSeconds(bulkProgram, settings.bulkLines, error));
    tcpBulk.rounds.push_back(megabytes / tcpTransferSeconds(bulkFrames, error));
    const std::vector<double> stamps = pipeStampDelays(stampProgram, error);
    pipeP50.rounds.push_back(percentile(stamps, 50));
    pipeP99.rounds.push_back(percentile(stamps, 99));
    const std::vector<double> relayed = relayStampDelays(stampProgram, error);
    relayP50.rounds.push_back(percentile(relayed, 50));
    relayP99.rounds.push_back(percentile(relayed, 99));
    const std::vector<double> trips = tcpPingTrips(settings.pings, error);
    tcpP50.rounds.push_back(percentile(trips, 50));
    tcpP99.rounds.push_back(percentile(trips, 99));
    tcpRate.rounds.push_back(
        tcpParallelPingRate(settings.parallelPingConnections, settings.pingsPerParallelConnection, error));
    tcpConnections.rounds.push_back(tcpConnectionRate(settings.connections, error));
  }
  // The batched scenarios move the same output through the same pipe.
  Figure pipeBatchLines = pipeLines;
  pipeBatchLines.name = "throughput-batch: " + pipeLines.name.substr(pipeLines.name.find(": ") + 2);
  Figure pipeBatchBulk = pipeBulk;
  pipeBatchBulk.name = "bulk-batch: " + pipeBulk.name.substr(pipeBulk.name.find(": ") + 2);
  result.figures = {pipeLines, pipeBatchLines, tcpLines, pipeBulk, pipeBatchBulk, tcpBulk, pipeP50,
                    pipeP99,   relayP50,       relayP99, tcpP50,   tcpP99,        tcpRate, tcpConnections};
  return result;
}

}  // namespace bench
