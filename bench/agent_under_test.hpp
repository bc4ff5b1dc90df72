#pragma once
// The built agent, installed and started the way a user does it: the
// compiler stand-in beside it as compiler.exe with the program stand-in next
// to it, port 9400, and a scratch temporary directory of its own.
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>

namespace bench {

inline constexpr uint16_t kAgentPort = 9400;

struct Installation {
  std::string root;       // scratch directory holding everything below
  std::string agentPath;  // root/agent/agent, beside compiler.exe and fixture-program
  std::string tmpDir;     // root/tmp: the agent's TMPDIR
  std::string workDir;    // root/cwd: the agent's current directory
};

// Copies the agent and the fixtures into a fresh directory under scratch.
// Returns an error text, empty on success.
std::string install(const std::string& agentBinary, const std::string& fixturesDir,
                    const std::string& scratch, Installation& installation);

class RunningAgent {
 public:
  // Starts the agent and waits until it accepts connections on the port.
  static std::unique_ptr<RunningAgent> start(const Installation& installation, std::string& error);
  explicit RunningAgent(pid_t pid) : pid_(pid) {}
  ~RunningAgent();  // kills it and waits until the port is free again
  RunningAgent(const RunningAgent&) = delete;
  RunningAgent& operator=(const RunningAgent&) = delete;

  pid_t pid() const { return pid_; }
  bool alive();

 private:
  pid_t pid_;
  bool reaped_ = false;  // once reaped, the pid may belong to another process
};

// True when something accepts connections on 127.0.0.1:port.
bool portAcceptsConnections(uint16_t port);

}  // namespace bench
