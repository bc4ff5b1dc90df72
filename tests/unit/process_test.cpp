// The process layer, driven on both platforms by copies of the fixture
// program (fixtures/README.md): each test attaches a script of what the
// child should do, as the fixture compiler would, so the same cases run on
// Linux and Windows and only exit codes, which differ by design, are
// spelled per platform. The few tests of what only one system has say so
// and skip on the other.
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

#include "../../fixtures/script.hpp"
#include "fixture_program.hpp"
#include "platform/files.hpp"

namespace {

using fixture_program::readAll;

namespace fs = std::filesystem;
using platform::OutputMode;
using platform::SpawnRequest;

#ifdef _WIN32
constexpr bool kWindows = true;
#else
constexpr bool kWindows = false;
#endif

// What an exit status reads as on this platform: POSIX reports the low 8
// bits of the status (or 128 + the signal), Windows the 32-bit exit code.
int64_t onThisPlatform(int64_t posix, int64_t windows) { return kWindows ? windows : posix; }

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
  EXPECT_TRUE(spawned.ok()) << spawned.failure.reason.error;
  if (!spawned.ok()) return {};
  return finish(spawned.value);
}

using fixture_program::programWithScript;
using fixture_program::TempDir;

// A child of the fixture program, in a temporary directory of its own.
class Fixture {
 public:
  explicit Fixture(const std::string& script)
      : dir_("paro-process-test"), program_(programWithScript(dir_, script)) {}

  SpawnRequest request(OutputMode output = OutputMode::Separate) const { return {program_, {}, "", output}; }

 private:
  TempDir dir_;
  std::string program_;
};

TEST(ProcessTest, MissingProgramFailsToStartWithPathInError) {
  TempDir dir("paro-process-test");
  const std::string program = dir.utf8("playground.exe");
  auto spawned = platform::spawn({program, {}, "", OutputMode::Separate});
  ASSERT_FALSE(spawned.ok());
  EXPECT_EQ(spawned.failure.reason.error.rfind("start " + program + ": ", 0), 0u)
      << spawned.failure.reason.error;
  EXPECT_GT(spawned.failure.reason.error.size(), ("start " + program + ": ").size()) << "no system message";
  EXPECT_EQ(spawned.value.child, nullptr);
  // On Windows the executable may have been taken by a scanner: the learner
  // hears what to do. Linux says nothing more.
  EXPECT_EQ(spawned.failure.hint.empty(), !kWindows) << spawned.failure.hint;
}

TEST(ProcessTest, AStartRefusedForTheProgramItselfHasNoHint) {
  TempDir dir("paro-process-test");
  const std::string program = dir.utf8("playground.exe");
  std::ofstream(fs::path(std::u8string(program.begin(), program.end()))) << "not a program\n";
  fs::permissions(dir.path() / "playground.exe", fs::perms::owner_all, fs::perm_options::add);
  auto spawned = platform::spawn({program, {}, "", OutputMode::Separate});
  ASSERT_FALSE(spawned.ok());
  EXPECT_EQ(spawned.failure.hint, "");
}

// The compile deletes the last program first; on Windows one still running
// keeps its file, which is then moved aside so that the compiler can write
// anew, and deleted by a later compile once it has ended.
TEST(ProcessTest, DeletingTheFileOfARunningProgramFreesItsNameAndLeavesNothingOnceItEnds) {
  Fixture fixture("out started\nspin");
  const std::string program = fixture.request().program;
  auto spawned = platform::spawn(fixture.request());
  ASSERT_TRUE(spawned.ok()) << spawned.failure.reason.error;
  char buf[64];
  ASSERT_GT(spawned.value.out->read(buf, sizeof buf), 0u);  // it is running

  const fs::path dir = fs::path(std::u8string(program.begin(), program.end())).parent_path();
  platform::removeFile(program);
  EXPECT_FALSE(platform::checkExists(program).ok()) << "the name is free for the compiler";
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), kWindows ? 1 : 0);
  ASSERT_TRUE(platform::writeFile(program, "the next build").ok());

  platform::removeFile(program);  // the program still runs: what was moved aside stays
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), kWindows ? 1 : 0);

  EXPECT_TRUE(spawned.value.child->terminate());
  finish(spawned.value);
  platform::removeFile(program);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 0) << "nothing left behind";
}

// What a child writes, how it ends and what we hear of it, on both
// platforms.
TEST(ProcessTest, OutputArgumentsInputAndExitStatus) {
  // clang-format off
  const struct {
    const char* what;
    std::string script;
    std::vector<std::string> args;
    OutputMode output;
    std::string out;
    std::string err;
    int64_t code;
  } cases[] = {
      {"one pipe keeps the order of writes to both streams", "out 1\nerr 2\nout 3\nerr 4\nout 5", {},
       OutputMode::Combined, "1\n2\n3\n4\n5\n", "", 0},
      {"separate pipes keep the streams apart", "out out1\nerr err1\nout out2\nerr err2", {},
       OutputMode::Separate, "out1\nout2\n", "err1\nerr2\n", 0},
      {"arguments arrive unchanged", "args", {"a b", "", "파로", "x\"y\\", "back\\ slash\\\\"},
       OutputMode::Separate, "a b\n\n파로\nx\"y\\\nback\\ slash\\\\\n", "", 0},
      // Standard input must be at its end from the start, or the read
      // would wait for ever.
      {"standard input is empty and ended", "stdin", {}, OutputMode::Separate, "0\n", "", 0},
      {"exit 0", "exit 0", {}, OutputMode::Separate, "", "", 0},
      {"exit 3", "exit 3", {}, OutputMode::Separate, "", "", 3},
      {"exit 255", "exit 255", {}, OutputMode::Separate, "", "", 255},
      {"a negative exit code reads unsigned on Windows", "exit -1073741819", {}, OutputMode::Separate, "",
       "", onThisPlatform(5, 3221225477)},  // 0xC0000005
      {"a crash", "crash", {}, OutputMode::Separate, "", "", onThisPlatform(128 + 11, 3221225477)},
      // SIGTERM: on Windows the C runtime's default action, exit code 3.
      {"a signal", "raise 15", {}, OutputMode::Separate, "", "", onThisPlatform(128 + 15, 3)},
  };
  // clang-format on
  for (const auto& c : cases) {
    Fixture fixture(c.script);
    SpawnRequest request = fixture.request(c.output);
    request.args = c.args;
    auto done = runToEnd(request);
    EXPECT_EQ(done.out, c.out) << c.what;
    EXPECT_EQ(done.err, c.err) << c.what;
    EXPECT_TRUE(done.status.waited) << c.what;
    EXPECT_EQ(done.status.code, c.code) << c.what;
  }
}

TEST(ProcessTest, RunsInTheGivenWorkingDirectory) {
  TempDir dir("파로 작업");
  Fixture fixture("cwd");
  SpawnRequest request = fixture.request();
  request.workDir = dir.utf8();
  auto expected = fs::canonical(dir.path()).u8string();
  EXPECT_EQ(runToEnd(request).out, std::string(expected.begin(), expected.end()) + "\n");

  auto own = fs::canonical(fs::current_path()).u8string();
  EXPECT_EQ(runToEnd(fixture.request()).out, std::string(own.begin(), own.end()) + "\n")
      << "empty workDir: the agent's own";
}

// Lines of the fixture's "fds" listing as descriptor number -> target.
std::map<int, std::string> parseFdListing(const std::string& listing) {
  std::map<int, std::string> fds;
  std::istringstream lines(listing);
  for (std::string line; std::getline(lines, line);) {
    auto space = line.find(' ');
    if (space == std::string::npos) continue;
    fds[std::stoi(line.substr(0, space))] = line.substr(space + 1);
  }
  return fds;
}

TEST(ProcessTest, ChildGetsOnlyItsThreeStandardDescriptors) {
  if (kWindows) GTEST_SKIP() << "descriptors are listed from /proc";
  // A second child running meanwhile, whose pipe ends the test process
  // holds, and a descriptor of ours that is not close-on-exec: neither may
  // reach the lister.
  Fixture sleeper("spin");
  auto holder = platform::spawn(sleeper.request());
  ASSERT_TRUE(holder.ok()) << holder.failure.reason.error;
  std::FILE* inheritable = std::fopen("/dev/null", "r");  // no "e" mode: survives exec
  ASSERT_NE(inheritable, nullptr);

  Fixture lister("fds");
  auto fds = parseFdListing(runToEnd(lister.request()).out);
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

TEST(ProcessTest, TerminateKillsARunningProcessWhileAnotherThreadWaits) {
  Fixture fixture("out started\nspin");
  auto spawned = platform::spawn(fixture.request());
  ASSERT_TRUE(spawned.ok()) << spawned.failure.reason.error;
  char buf[64];
  ASSERT_GT(spawned.value.out->read(buf, sizeof buf), 0u);  // it is running

  platform::ExitStatus status;
  std::thread waiter([&] { status = spawned.value.child->wait(); });
  EXPECT_TRUE(spawned.value.child->terminate());
  waiter.join();
  EXPECT_TRUE(status.waited);
  EXPECT_EQ(status.code, onThisPlatform(128 + 9, 1));
  EXPECT_EQ(readAll(spawned.value.out.get()), "") << "the pipe ends with the process";
  EXPECT_FALSE(spawned.value.child->terminate()) << "reaped";
}

// Whether /proc shows the process as a zombie: exited, not yet reaped.
bool isZombie(const std::string& pid) {
  std::ifstream stat("/proc/" + pid + "/stat");
  std::string line;
  std::getline(stat, line);
  const size_t nameEnd = line.rfind(')');
  return nameEnd != std::string::npos && line.compare(nameEnd, 4, ") Z ") == 0;
}

TEST(ProcessTest, TerminateLeavesAnExitedProcessAlone) {
  if (kWindows) GTEST_SKIP() << "an exited but unreaped process is seen in /proc";
  // The child says its id and exits; once /proc shows it as a zombie it has
  // exited but has not been reaped yet.
  Fixture fixture("pid\nexit 4");
  auto spawned = platform::spawn(fixture.request());
  ASSERT_TRUE(spawned.ok()) << spawned.failure.reason.error;
  std::string pid = readAll(spawned.value.out.get());
  ASSERT_FALSE(pid.empty());
  pid.pop_back();  // its line feed
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!isZombie(pid) && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(isZombie(pid));
  EXPECT_FALSE(spawned.value.child->terminate());
  auto status = spawned.value.child->wait();
  EXPECT_TRUE(status.waited);
  EXPECT_EQ(status.code, 4) << "its own status, not a kill";
  EXPECT_FALSE(spawned.value.child->terminate()) << "after wait()";
  EXPECT_EQ(spawned.value.child->wait().code, 4) << "a second wait() reports the same";
}

TEST(ProcessTest, BackgroundGrandchildHoldingThePipeDelaysTheEnd) {
  // The grandchild that "holdpipes" starts inherits both pipes and keeps
  // them about a second and a half after the child has ended.
  Fixture fixture("out early\nholdpipes 1500");
  auto spawned = platform::spawn(fixture.request());
  ASSERT_TRUE(spawned.ok()) << spawned.failure.reason.error;
  platform::PipeReader& out = *spawned.value.out;
  auto status = spawned.value.child->wait();
  EXPECT_EQ(status.code, 0);
  char buf[64];
  ASSERT_EQ(out.read(buf, sizeof buf), 6u);
  EXPECT_EQ(std::string(buf, 6), "early\n");
  EXPECT_EQ(out.probe(), platform::PipeState::EmptyOpen) << "the child has ended, its grandchild holds on";
  EXPECT_EQ(readAll(&out), "") << "then the pipe ends";
  EXPECT_EQ(readAll(spawned.value.err.get()), "");
}

TEST(ProcessTest, FileWithoutExecutePermissionFailsToStart) {
  if (kWindows) GTEST_SKIP() << "Windows has no execute permission bit";
  TempDir dir("paro-process-test");
  const std::string program = dir.utf8("playground.exe");
  std::ofstream(program) << "#!/bin/sh\necho should not run\n";
  auto spawned = platform::spawn({program, {}, "", OutputMode::Separate});
  ASSERT_FALSE(spawned.ok());
  EXPECT_EQ(spawned.failure.reason.error, "start " + program + ": Permission denied");
}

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
  Fixture fixture("outraw x\nspin");
  auto spawned = platform::spawn(fixture.request());
  ASSERT_TRUE(spawned.ok()) << spawned.failure.reason.error;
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
