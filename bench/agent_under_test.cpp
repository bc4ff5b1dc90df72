/*
 * Lays out a scratch installation and runs the agent from it as a child process. The port is the
 * only signal used for readiness and for release: start waits until it is free, spawns, then polls
 * until it accepts, and the destructor kills, reaps and polls until it is free again. Since the
 * port is fixed, agents have to run one after another.
 */
#include "agent_under_test.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "processes.hpp"
#include "ws_client.hpp"

namespace bench {

namespace fs = std::filesystem;

std::string install(const std::string& agentBinary, const std::string& fixturesDir,
                    const std::string& scratch, Installation& installation) {
  std::error_code ec;
  installation.root = scratch;
  const fs::path agentDir = fs::path(scratch) / "agent";
  installation.agentPath = (agentDir / "agent").string();
  installation.tmpDir = (fs::path(scratch) / "tmp").string();
  installation.workDir = (fs::path(scratch) / "cwd").string();
  for (const fs::path& dir : {agentDir, fs::path(installation.tmpDir), fs::path(installation.workDir)}) {
    fs::create_directories(dir, ec);
    if (ec) return "create " + dir.string() + ": " + ec.message();
  }
  std::string error = copyExecutable(agentBinary, installation.agentPath);
  // Each copy runs only if the one before succeeded, so the first error is the one returned.
  if (error.empty())
    error = copyExecutable(fixturesDir + "/fixture-compiler", (agentDir / "compiler.exe").string());
  if (error.empty())
    error = copyExecutable(fixturesDir + "/fixture-program", (agentDir / "fixture-program").string());
  return error;
}

bool portAcceptsConnections(uint16_t port) {
  std::string ignored;
  const int fd = connectLoopback(port, ignored);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

std::unique_ptr<RunningAgent> RunningAgent::start(const Installation& installation, std::string& error) {
  using namespace std::chrono_literals;
  // Another agent (tests, a developer's own) may hold the port for a while.
  const auto freeBy = std::chrono::steady_clock::now() + 60s;
  // The wait after the spawn only sees that something listens, so an earlier listener would pass
  // for the new agent.
  while (portAcceptsConnections(kAgentPort)) {
    if (std::chrono::steady_clock::now() > freeBy) {
      error = "port 9400 is taken: stop the agent or tests using it first";
      return nullptr;
    }
    std::this_thread::sleep_for(100ms);
  }
  Spawn spawn;
  spawn.argv = {installation.agentPath};
  spawn.workDir = installation.workDir;
  spawn.extraEnv = {"TMPDIR=" + installation.tmpDir};
  const pid_t pid = startProcess(spawn, error);
  if (pid < 0) return nullptr;
  // From here the object owns the process: the failure returns below destroy it, which kills and
  // reaps the child.
  auto agent = std::make_unique<RunningAgent>(pid);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!portAcceptsConnections(kAgentPort)) {
    if (!agent->alive()) {
      error = "the agent exited at start";
      return nullptr;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      error = "the agent did not listen on port 9400 within 10 s";
      return nullptr;
    }
    std::this_thread::sleep_for(5ms);
  }
  return agent;
}

bool RunningAgent::alive() {
  if (reaped_) return false;
  int status = 0;
  // With WNOHANG, 0 means still running. An exited child is reaped by this very call, so the
  // destructor must then leave the pid alone.
  if (::waitpid(pid_, &status, WNOHANG) == 0) return true;
  reaped_ = true;
  return false;
}

RunningAgent::~RunningAgent() {
  using namespace std::chrono_literals;
  if (!reaped_) {
    ::kill(pid_, SIGKILL);
    waitProcess(pid_);
  }
  // Bounded to 5 s: a port still held after that is left to the next start, which waits up to 60
  // s.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (portAcceptsConnections(kAgentPort) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
}

}  // namespace bench
