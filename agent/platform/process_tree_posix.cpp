#include "platform/process_tree_posix.hpp"

#include <dirent.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <set>
#include <string>
#include <unordered_map>

namespace platform {

namespace {

std::atomic<bool> subreaper{false};
std::mutex spawnedMu;
std::set<pid_t>& spawned() {
  static std::set<pid_t> pids;
  return pids;
}

struct ProcEntry {
  pid_t pid = 0;
  pid_t parent = 0;
  bool live = false;  // neither a zombie nor dead
};

// The parent and state of every process in /proc.
std::vector<ProcEntry> listProcesses() {
  std::vector<ProcEntry> entries;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return entries;
  while (dirent* d = ::readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(d->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%ld/stat", pid);
    FILE* f = std::fopen(path, "re");
    if (f == nullptr) continue;
    char buf[512];
    const size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    buf[n] = '\0';
    // "pid (name) state ppid ...": the name may hold anything, ')' too.
    const char* close = std::strrchr(buf, ')');
    if (close == nullptr) continue;
    char state = 0;
    long parent = 0;
    if (std::sscanf(close + 1, " %c %ld", &state, &parent) != 2) continue;
    entries.push_back({static_cast<pid_t>(pid), static_cast<pid_t>(parent), state != 'Z' && state != 'X'});
  }
  ::closedir(proc);
  return entries;
}

// The agent's children, from each of its threads' list (an orphan is
// handed to one of them); far cheaper than reading every process in /proc.
// False where the kernel does not keep the lists (CONFIG_PROC_CHILDREN).
bool agentChildren(std::vector<pid_t>& children) {
  if (::access("/proc/thread-self/children", F_OK) != 0) return false;
  DIR* tasks = ::opendir("/proc/self/task");
  if (tasks == nullptr) return false;
  while (dirent* d = ::readdir(tasks)) {
    if (d->d_name[0] == '.') continue;
    char path[300];
    std::snprintf(path, sizeof path, "/proc/self/task/%s/children", d->d_name);
    FILE* f = std::fopen(path, "re");
    if (f == nullptr) continue;  // a thread that has just ended
    long pid = 0;
    while (std::fscanf(f, "%ld", &pid) == 1) children.push_back(static_cast<pid_t>(pid));
    std::fclose(f);
  }
  ::closedir(tasks);
  return true;
}

bool holdsAnyPipe(pid_t pid, const std::vector<uint64_t>& inodes) {
  char dirPath[64];
  std::snprintf(dirPath, sizeof dirPath, "/proc/%d/fd", static_cast<int>(pid));
  DIR* fds = ::opendir(dirPath);
  if (fds == nullptr) return false;
  bool holds = false;
  while (dirent* d = ::readdir(fds)) {
    if (d->d_name[0] == '.') continue;
    char linkPath[512];
    std::snprintf(linkPath, sizeof linkPath, "%s/%s", dirPath, d->d_name);
    char target[64];
    const ssize_t n = ::readlink(linkPath, target, sizeof target - 1);
    if (n <= 0) continue;
    target[n] = '\0';
    unsigned long long inode = 0;
    if (std::sscanf(target, "pipe:[%llu]", &inode) != 1) continue;
    if (std::find(inodes.begin(), inodes.end(), inode) != inodes.end()) {
      holds = true;
      break;
    }
  }
  ::closedir(fds);
  return holds;
}

// The live processes among roots' descendants (roots themselves included
// when live), found in entries.
std::vector<pid_t> liveTree(const std::vector<ProcEntry>& entries, std::vector<pid_t> roots) {
  std::unordered_multimap<pid_t, const ProcEntry*> children;
  std::unordered_map<pid_t, const ProcEntry*> byPid;
  for (const ProcEntry& e : entries) {
    children.emplace(e.parent, &e);
    byPid.emplace(e.pid, &e);
  }
  std::set<pid_t> seen(roots.begin(), roots.end());
  std::vector<pid_t> live;
  while (!roots.empty()) {
    const pid_t pid = roots.back();
    roots.pop_back();
    if (auto found = byPid.find(pid); found != byPid.end() && found->second->live) live.push_back(pid);
    auto [from, to] = children.equal_range(pid);
    for (auto it = from; it != to; ++it) {
      if (seen.insert(it->second->pid).second) roots.push_back(it->second->pid);
    }
  }
  return live;
}

// A round found processes still alive: give the kills a moment to land.
void pause() {
  const timespec ms{0, 1'000'000};
  ::nanosleep(&ms, nullptr);
}

// Kills what find() returns, round after round until it returns nothing.
// A process that forks while it is being killed leaves a child behind,
// which the next round finds. Bounded, so that a process the system will
// not let die (stuck in the kernel) cannot hold the caller forever.
// Returns whether the first round found any.
template <class Find>
bool killUntilNoneLeft(Find find) {
  constexpr int kMaxRounds = 2000;  // about two seconds
  bool any = false;
  for (int round = 0; round < kMaxRounds; ++round) {
    const std::vector<pid_t> found = find();
    if (found.empty()) break;
    any = true;
    for (const pid_t pid : found) ::kill(pid, SIGKILL);
    reapOrphans();
    pause();
  }
  reapOrphans();
  return any;
}

}  // namespace

std::unique_lock<std::mutex> lockSpawned() { return std::unique_lock<std::mutex>(spawnedMu); }

void noteSpawned(pid_t pid) { spawned().insert(pid); }

void forgetSpawned(pid_t pid) { spawned().erase(pid); }

bool becomeSubreaper() {
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) return false;
  subreaper = true;
  return true;
}

void reapOrphans() {
  if (!subreaper) return;
  std::vector<pid_t> children;
  if (!agentChildren(children)) {
    const pid_t self = ::getpid();
    for (const ProcEntry& e : listProcesses()) {
      if (e.parent == self && !e.live) children.push_back(e.pid);
    }
  }
  std::lock_guard<std::mutex> lock(spawnedMu);
  for (const pid_t pid : children) {
    // Not one of spawn()'s, so nobody waits for it: reaped if it has ended,
    // left alone (WNOHANG) if not.
    if (spawned().count(pid) == 0) ::waitpid(pid, nullptr, WNOHANG);
  }
}

bool killRunTree(pid_t program, const std::vector<uint64_t>& pipeInodes) {
  const pid_t self = ::getpid();
  return killUntilNoneLeft([&] {
    const std::vector<ProcEntry> entries = listProcesses();
    std::vector<pid_t> roots{program};
    for (const ProcEntry& e : entries) {
      if (e.live && e.pid != self && e.pid != program && holdsAnyPipe(e.pid, pipeInodes))
        roots.push_back(e.pid);
    }
    return liveTree(entries, roots);
  });
}

bool killAllDescendants() {
  const pid_t self = ::getpid();
  return killUntilNoneLeft([&] {
    std::vector<pid_t> found = liveTree(listProcesses(), {self});
    std::erase(found, self);
    return found;
  });
}

}  // namespace platform
