/*
 * Starts and waits for child processes, and reads their CPU time and memory from the kernel.
 * startProcess builds the child's descriptors, environment and arguments, then returns a pid that
 * the caller must reap, for instance with waitProcess; runProcess does both in one call. The
 * probes take a pid and report failure as -1 or false, so a process that is already gone is no
 * fatal error.
 */
#include "processes.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

extern char** environ;

namespace bench {

pid_t startProcess(const Spawn& spawn, std::string& error) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child carries out these actions in the order they are added. The dup2 steps must precede
  // the final closefrom, which closes the descriptors they copy from.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (spawn.stdoutFd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, spawn.stdoutFd, 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  }
  if (spawn.stderrFd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, spawn.stderrFd, 2);
  } else {
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  if (!spawn.workDir.empty()) posix_spawn_file_actions_addchdir_np(&actions, spawn.workDir.c_str());
  // Our sockets and pipe ends must not leak into the agent or a program:
  // a leaked pipe end would hold a stream open.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  for (const std::string& extra : spawn.extraEnv) {
    // The name keeps its '=': for "PATH=/x" it is "PATH=", which replaces an inherited PATH but
    // leaves "PATHEXT=..." alone.
    const std::string name = extra.substr(0, extra.find('=') + 1);
    std::erase_if(env, [&](const std::string& e) { return e.starts_with(name); });
    env.push_back(extra);
  }
  std::vector<char*> envp;
  // envp points into the strings of env, so env must not change between here and the spawn.
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<char*> argv;
  std::vector<std::string> args = spawn.argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  // Searches PATH for a bare name such as "strip". The error comes back as the return value, not
  // in errno.
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    error = "start " + spawn.argv[0] + ": " + std::strerror(rc);
    return -1;
  }
  return pid;
}

int waitProcess(pid_t pid) {
  int status = 0;
  pid_t got;
  do {
    got = waitpid(pid, &status, 0);
  } while (got < 0 && errno == EINTR);
  if (got != pid) return -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // Follows the shell's convention: a child killed by SIGKILL (9) gives 137.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

int runProcess(const Spawn& spawn, std::string& error) {
  const pid_t pid = startProcess(spawn, error);
  if (pid < 0) return -1;
  return waitProcess(pid);
}

int64_t processCpuNs(pid_t pid) {
  clockid_t clock;
  if (clock_getcpuclockid(pid, &clock) != 0) return -1;
  timespec ts{};
  if (clock_gettime(clock, &ts) != 0) return -1;
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

int64_t statusKiB(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // The colon keeps "Cpus_allowed" from matching the "Cpus_allowed_list" line. Extraction then
    // skips the blanks and stops before the unit.
    if (!line.starts_with(field + ":")) continue;
    std::istringstream value(line.substr(field.size() + 1));
    int64_t kib = -1;
    value >> kib;
    return kib;
  }
  return -1;
}

bool resetPeakRss(pid_t pid) {
  std::ofstream out("/proc/" + std::to_string(pid) + "/clear_refs");
  // Writing 5 sets the peak resident size (VmHWM) back to the current one. The flush makes a
  // refused write show in the stream's state before it is returned.
  out << "5";
  out.flush();
  return static_cast<bool>(out);
}

std::string copyExecutable(const std::string& from, const std::string& to) {
  std::error_code ec;
  std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, ec);
  if (ec) return "copy " + from + " to " + to + ": " + ec.message();
  std::filesystem::permissions(to, std::filesystem::perms(0755), ec);
  if (ec) return "chmod " + to + ": " + ec.message();
  return {};
}

int64_t fileSize(const std::string& path) {
  struct stat st {};
  // -1 tells a missing file from an empty one, which gives 0.
  if (stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int64_t>(st.st_size);
}

std::string ownDirectory() {
  std::error_code ec;
  // This link names the running binary itself, whatever argv[0] or the working directory say.
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return ".";
  return self.parent_path().string();
}

}  // namespace bench
