#include "platform/process.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using platform::OutputMode;
using platform::SpawnRequest;

std::string readAll(platform::PipeReader* reader) {
  std::string text;
  if (reader == nullptr) return text;
  char buf[4096];
  while (size_t n = reader->read(buf, sizeof buf)) text.append(buf, n);
  return text;
}

struct Finished {
  std::string out;
  std::string err;
  platform::ExitStatus status;
};

// Reads both pipes at once, as the agent does: a child that fills one pipe
// while we wait on the other would never end.
Finished finish(platform::Spawned& spawned) {
  std::string err;
  std::thread errReader([&] { err = readAll(spawned.err.get()); });
  std::string out = readAll(spawned.out.get());
  errReader.join();
  return {out, err, spawned.child->wait()};
}

Finished runToEnd(const SpawnRequest& request) {
  auto spawned = platform::spawn(request);
  EXPECT_TRUE(spawned.ok()) << spawned.error;
  if (!spawned.ok()) return {};
  return finish(spawned.value);
}

// A fresh directory under the temporary directory, removed afterwards.
class TempDir {
 public:
  explicit TempDir(const std::string& name) {
    const std::string unique = name + "-" + std::to_string(std::random_device{}());
    path_ = fs::temp_directory_path() / std::u8string(unique.begin(), unique.end());
    fs::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const fs::path& path() const { return path_; }
  std::string utf8(const std::string& name = "") const {
    auto text = (name.empty() ? path_ : path_ / std::u8string(name.begin(), name.end())).u8string();
    return std::string(text.begin(), text.end());
  }

 private:
  fs::path path_;
};

TEST(ProcessTest, MissingProgramFailsToStartWithPathInError) {
  TempDir dir("paro-process-test");
  const std::string program = dir.utf8("playground.exe");
  auto spawned = platform::spawn({program, {}, "", OutputMode::Separate});
  ASSERT_FALSE(spawned.ok());
  EXPECT_EQ(spawned.error.rfind("start " + program + ": ", 0), 0u) << spawned.error;
  EXPECT_GT(spawned.error.size(), ("start " + program + ": ").size()) << "no system message";
  EXPECT_EQ(spawned.value.child, nullptr);
}

#ifndef _WIN32

SpawnRequest shell(const std::string& script, OutputMode output = OutputMode::Separate) {
  return {"/bin/sh", {"-c", script}, "", output};
}

TEST(ProcessTest, CombinedPipeKeepsTheOrderOfWrites) {
  auto done = runToEnd(shell("echo 1; echo 2 >&2; echo 3; echo 4 >&2; echo 5", OutputMode::Combined));
  EXPECT_EQ(done.out, "1\n2\n3\n4\n5\n");
  EXPECT_TRUE(done.status.waited);
  EXPECT_EQ(done.status.code, 0);
}

TEST(ProcessTest, SeparatePipesKeepStreamsApart) {
  auto done = runToEnd(shell("echo out1; echo err1 >&2; echo out2; echo err2 >&2"));
  EXPECT_EQ(done.out, "out1\nout2\n");
  EXPECT_EQ(done.err, "err1\nerr2\n");
}

TEST(ProcessTest, ArgumentsArriveUnchanged) {
  // The first argument after the script becomes "$0".
  SpawnRequest request = shell(R"(printf '[%s]' "$0" "$@")");
  request.args.insert(request.args.end(), {"a b", "", "파로", "x\"y\\"});
  EXPECT_EQ(runToEnd(request).out, "[a b][][파로][x\"y\\]");
}

TEST(ProcessTest, StandardInputIsTheNullDevice) {
  // cat ends at once only if its input is at its end from the start.
  auto done = runToEnd(shell("readlink /proc/$$/fd/0; cat; echo after"));
  EXPECT_EQ(done.out, "/dev/null\nafter\n");
}

TEST(ProcessTest, RunsInTheGivenWorkingDirectory) {
  TempDir dir("파로 작업");
  SpawnRequest request = shell("pwd -P");
  request.workDir = dir.utf8();
  auto done = runToEnd(request);
  auto expected = fs::canonical(dir.path()).u8string();
  EXPECT_EQ(done.out, std::string(expected.begin(), expected.end()) + "\n");

  auto own = fs::canonical(fs::current_path()).string();
  EXPECT_EQ(runToEnd(shell("pwd -P")).out, own + "\n") << "empty workDir: the agent's own";
}

// Lines of `ls -l /proc/PID/fd` as descriptor number -> target.
std::map<int, std::string> parseFdListing(const std::string& listing) {
  std::map<int, std::string> fds;
  std::istringstream lines(listing);
  for (std::string line; std::getline(lines, line);) {
    auto arrow = line.find(" -> ");
    if (arrow == std::string::npos) continue;
    auto space = line.rfind(' ', arrow - 1);
    fds[std::stoi(line.substr(space + 1, arrow - space - 1))] = line.substr(arrow + 4);
  }
  return fds;
}

TEST(ProcessTest, ChildGetsOnlyItsThreeStandardDescriptors) {
  // A second child running meanwhile, whose pipe ends the test process
  // holds, and a descriptor of ours that is not close-on-exec: neither may
  // reach the lister.
  auto holder = platform::spawn(shell("exec sleep 30"));
  ASSERT_TRUE(holder.ok()) << holder.error;
  std::FILE* inheritable = std::fopen("/dev/null", "r");  // no "e" mode: survives exec
  ASSERT_NE(inheritable, nullptr);

  // "; exit" keeps the shell from replacing itself with ls, so that ls
  // lists the shell's descriptors rather than its own.
  auto fds = parseFdListing(runToEnd(shell("ls -l /proc/$$/fd; exit 0")).out);
  std::fclose(inheritable);
  std::vector<int> numbers;
  for (const auto& entry : fds) numbers.push_back(entry.first);
  EXPECT_EQ(numbers, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(fds[0], "/dev/null");
  EXPECT_TRUE(fds[1].starts_with("pipe:")) << fds[1];
  EXPECT_TRUE(fds[2].starts_with("pipe:")) << fds[2];
  EXPECT_NE(fds[1], fds[2]) << "separate pipes";

  EXPECT_TRUE(holder.value.child->terminate());
  finish(holder.value);
}

TEST(ProcessTest, ExitStatusIsTheStatusOr128PlusTheSignal) {
  const struct {
    const char* script;
    int64_t code;
  } cases[] = {
      {"exit 0", 0},
      {"exit 3", 3},
      {"exit 255", 255},
      {"kill -TERM $$", 128 + 15},
      {"kill -SEGV $$", 128 + 11},
  };
  for (const auto& c : cases) {
    auto done = runToEnd(shell(c.script));
    EXPECT_TRUE(done.status.waited) << c.script;
    EXPECT_EQ(done.status.code, c.code) << c.script;
  }
}

TEST(ProcessTest, TerminateKillsARunningProcessWhileAnotherThreadWaits) {
  auto spawned = platform::spawn(shell("echo started; exec sleep 30"));
  ASSERT_TRUE(spawned.ok()) << spawned.error;
  char buf[64];
  ASSERT_GT(spawned.value.out->read(buf, sizeof buf), 0u);  // it is running

  platform::ExitStatus status;
  std::thread waiter([&] { status = spawned.value.child->wait(); });
  EXPECT_TRUE(spawned.value.child->terminate());
  waiter.join();
  EXPECT_TRUE(status.waited);
  EXPECT_EQ(status.code, 128 + 9);
  EXPECT_EQ(readAll(spawned.value.out.get()), "") << "the pipe ends with the process";
  EXPECT_FALSE(spawned.value.child->terminate()) << "reaped";
}

TEST(ProcessTest, TerminateLeavesAnExitedProcessAlone) {
  // A background helper holds the pipe until the shell has exited and
  // become a zombie (state Z), so when the pipe ends the process has exited
  // but has not been reaped yet.
  auto spawned = platform::spawn(shell(
      R"(p=$$; (while grep -q "^$p ([^)]*) [^Z]" /proc/$p/stat 2>/dev/null; do sleep 0.01; done; echo exited) & exit 4)"));
  ASSERT_TRUE(spawned.ok()) << spawned.error;
  EXPECT_EQ(readAll(spawned.value.out.get()), "exited\n");
  EXPECT_FALSE(spawned.value.child->terminate());
  auto status = spawned.value.child->wait();
  EXPECT_TRUE(status.waited);
  EXPECT_EQ(status.code, 4) << "its own status, not a kill";
  EXPECT_FALSE(spawned.value.child->terminate()) << "after wait()";
  EXPECT_EQ(spawned.value.child->wait().code, 4) << "a second wait() reports the same";
}

TEST(ProcessTest, BackgroundGrandchildHoldingThePipeDelaysTheEnd) {
  auto done = runToEnd(shell("(sleep 0.5; echo late) & echo early"));
  EXPECT_EQ(done.out, "early\nlate\n");
  EXPECT_EQ(done.status.code, 0);
}

TEST(ProcessTest, FileWithoutExecutePermissionFailsToStart) {
  TempDir dir("paro-process-test");
  const std::string program = dir.utf8("playground.exe");
  std::ofstream(program) << "#!/bin/sh\necho should not run\n";
  auto spawned = platform::spawn({program, {}, "", OutputMode::Separate});
  ASSERT_FALSE(spawned.ok());
  EXPECT_EQ(spawned.error, "start " + program + ": Permission denied");
}

#else  // _WIN32

std::string commandProcessor() {
  const char* comspec = std::getenv("ComSpec");
  return comspec != nullptr ? comspec : "C:\\Windows\\System32\\cmd.exe";
}

SpawnRequest shell(const std::string& script, OutputMode output = OutputMode::Separate) {
  return {commandProcessor(), {"/d", "/s", "/c", script}, "", output};
}

TEST(ProcessTest, CombinedPipeKeepsTheOrderOfWrites) {
  // "word>&2" rather than "word 1>&2": the space would be echoed.
  auto done = runToEnd(shell("echo one& echo two>&2& echo three& echo four>&2", OutputMode::Combined));
  EXPECT_EQ(done.out, "one\r\ntwo\r\nthree\r\nfour\r\n");
  EXPECT_EQ(done.status.code, 0);
}

TEST(ProcessTest, SeparatePipesKeepStreamsApart) {
  auto done = runToEnd(shell("echo out& echo err>&2"));
  EXPECT_EQ(done.out, "out\r\n");
  EXPECT_EQ(done.err, "err\r\n");
}

TEST(ProcessTest, StandardInputIsTheNullDevice) {
  auto done = runToEnd(shell("set /p line=& echo after"));
  EXPECT_EQ(done.out, "after\r\n");
}

TEST(ProcessTest, RunsInTheGivenWorkingDirectory) {
  TempDir dir("paro work dir");
  SpawnRequest request = shell("cd");
  request.workDir = dir.utf8();
  // cmd prints in the console's code page, which may not spell the letters
  // of the temporary directory's path: compare the part of our own making.
  std::string out = runToEnd(request).out;
  std::string tail = "\\" + dir.path().filename().string() + "\r\n";
  EXPECT_TRUE(out.size() >= tail.size() && out.compare(out.size() - tail.size(), tail.size(), tail) == 0) << out;
}

TEST(ProcessTest, ExitCodeIsUnsigned) {
  EXPECT_EQ(runToEnd(shell("exit 3")).status.code, 3);
  EXPECT_EQ(runToEnd(shell("exit -1073741819")).status.code, 3221225477);  // 0xC0000005
}

TEST(ProcessTest, TerminateEndsOnlyARunningProcess) {
  auto spawned = platform::spawn(shell("echo started& for /l %i in (1,0,2) do @rem"));
  ASSERT_TRUE(spawned.ok()) << spawned.error;
  char buf[64];
  ASSERT_GT(spawned.value.out->read(buf, sizeof buf), 0u);  // it is running
  EXPECT_TRUE(spawned.value.child->terminate());
  auto done = finish(spawned.value);
  EXPECT_EQ(done.status.code, 1);
  EXPECT_FALSE(spawned.value.child->terminate()) << "after it ended";
}

#endif  // _WIN32

// Waits up to 10 s for the pipe to leave the given state; returns the new one.
platform::PipeState probeUntilNot(platform::PipeReader& pipe, platform::PipeState state) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  platform::PipeState seen = pipe.probe();
  while (seen == state && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    seen = pipe.probe();
  }
  return seen;
}

TEST(ProcessTest, ProbeTellsDataFromAnEmptyOpenPipeFromItsEnd) {
  using platform::PipeState;
#ifndef _WIN32
  auto spawned = platform::spawn(shell("printf x; exec sleep 30"));
#else
  auto spawned = platform::spawn(shell("echo x& for /l %i in (1,0,2) do @rem"));
#endif
  ASSERT_TRUE(spawned.ok()) << spawned.error;
  platform::PipeReader& out = *spawned.value.out;
  EXPECT_EQ(probeUntilNot(out, PipeState::EmptyOpen), PipeState::HasData);
  char buf[64];
  while (out.probe() == PipeState::HasData) ASSERT_GT(out.read(buf, sizeof buf), 0u);
  EXPECT_EQ(out.probe(), PipeState::EmptyOpen) << "read empty, and the running process holds it";
  EXPECT_EQ(spawned.value.err->probe(), PipeState::EmptyOpen) << "never written";

  ASSERT_TRUE(spawned.value.child->terminate());
  spawned.value.child->wait();
  EXPECT_EQ(probeUntilNot(out, PipeState::EmptyOpen), PipeState::Ended);
  EXPECT_EQ(spawned.value.err->probe(), PipeState::Ended);
  EXPECT_EQ(out.read(buf, sizeof buf), 0u) << "a probe takes nothing, and the end is the end";
}

}  // namespace
