#include "platform/child_processes.hpp"

#include <gtest/gtest.h>

#include "platform/process.hpp"

#ifdef _WIN32
#include <windows.h>

#include <string>
#include <string_view>
#include <vector>

#include "platform/child_processes_win32.hpp"
#include "platform/error_text.hpp"
#else
#include <pthread.h>
#include <signal.h>

#include <string>
#include <thread>
#endif

namespace {

#ifdef _WIN32

// Children inherit the mode on Windows (not under Wine, where they read 0),
// so the agent's own mode is what can be checked here.
TEST(ChildProcessesTest, StartUpTurnsOffErrorDialogsAndMakesTheJob) {
  EXPECT_EQ(platform::prepareChildProcesses().unbound, "");
  EXPECT_EQ(GetErrorMode(),
            static_cast<UINT>(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX));
  EXPECT_NE(platform::childJob(), nullptr);
  const HANDLE job = platform::childJob();
  platform::prepareChildProcesses();
  EXPECT_EQ(platform::childJob(), job) << "one job for the agent's life";
}

TEST(ChildProcessesTest, RunningWithoutTheJobIsToldOnce) {
  EXPECT_EQ(platform::jobJoinFailureToSay(ERROR_ACCESS_DENIED), platform::systemMessage(ERROR_ACCESS_DENIED));
  EXPECT_EQ(platform::jobJoinFailureToSay(ERROR_NOT_SUPPORTED), "");
}

// A start that failed with the job in its attribute list is tried again
// without only when the job may be the reason; a program that a policy or a
// scanner blocks is not started (and reported by them) a second time.
TEST(ChildProcessesTest, OnlyAJobRefusalStartsTheProgramASecondTime) {
  const struct {
    DWORD error;
    bool again;
  } cases[] = {
      {ERROR_NOT_SUPPORTED, true},      // the attribute is unknown before Windows 10
      {ERROR_INVALID_PARAMETER, true},  // likewise
      {ERROR_ACCESS_DENIED, true},      // a job the process may not join
      {ERROR_FILE_NOT_FOUND, false},
      {ERROR_PATH_NOT_FOUND, false},
      {ERROR_BAD_EXE_FORMAT, false},
      {ERROR_ACCESS_DISABLED_BY_POLICY, false},  // AppLocker, software restriction policies
      {4551, false},                             // ERROR_SYSTEM_INTEGRITY_POLICY_VIOLATION: Smart App Control
      {225, false},                              // ERROR_VIRUS_INFECTED: Defender
      {226, false},                              // ERROR_VIRUS_DELETED
      {ERROR_SHARING_VIOLATION, false},          // a scanner's moment: retried as a whole, elsewhere
  };
  for (const auto& c : cases) EXPECT_EQ(platform::jobMayHaveBeenRefused(c.error), c.again) << c.error;
}

TEST(ChildProcessesTest, ChildrenGetNoWindowOnlyWhenTheAgentHasNoConsole) {
  const struct {
    bool hasConsole;
    bool suspended;
    DWORD flags;
  } cases[] = {
      {true, false, EXTENDED_STARTUPINFO_PRESENT},
      {false, false, EXTENDED_STARTUPINFO_PRESENT | CREATE_NO_WINDOW},
      {true, true, EXTENDED_STARTUPINFO_PRESENT | CREATE_SUSPENDED},
      {false, true, EXTENDED_STARTUPINFO_PRESENT | CREATE_NO_WINDOW | CREATE_SUSPENDED},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::childCreationFlags(c.hasConsole, c.suspended), c.flags)
        << "console " << c.hasConsole << ", suspended " << c.suspended;
  }
}

#else

// The parent-death signal is tied to the thread that forked, not to the
// process: the agent relies on every spawning thread outliving its child.
TEST(ChildProcessesTest, AProgramEndsWithTheThreadThatStartedIt) {
  platform::Spawned spawned;
  std::thread starter([&] {
    auto started = platform::spawn(
        {"/bin/sh", {"-c", "echo started; exec sleep 30"}, "", platform::OutputMode::Combined});
    ASSERT_TRUE(started.ok()) << started.failure.reason.error;
    char buf[64];
    ASSERT_GT(started.value.out->read(buf, sizeof buf), 0u);  // it runs
    spawned = std::move(started.value);
  });
  starter.join();
  ASSERT_NE(spawned.child, nullptr);
  const platform::ExitStatus status = spawned.child->wait();
  EXPECT_TRUE(status.waited);
  EXPECT_EQ(status.code, 128 + SIGKILL);
}

// Whatever the agent ignores or blocks stays with the agent: an ignored
// SIGPIPE or a blocked signal would survive exec.
TEST(ChildProcessesTest, AProgramStartsWithDefaultSignalsAndNoneBlocked) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction previousPipe {};
  ASSERT_EQ(sigaction(SIGPIPE, &ignore, &previousPipe), 0);
  sigset_t usr1;
  sigset_t previousMask;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &usr1, &previousMask), 0);

  auto spawned = platform::spawn({"/bin/sh",
                                  {"-c", "exec grep -E '^Sig(Ign|Blk)' /proc/self/status"},
                                  "",
                                  platform::OutputMode::Combined});
  pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
  sigaction(SIGPIPE, &previousPipe, nullptr);
  ASSERT_TRUE(spawned.ok()) << spawned.failure.reason.error;
  std::string out;
  char buf[256];
  while (size_t n = spawned.value.out->read(buf, sizeof buf)) out.append(buf, n);
  spawned.value.child->wait();
  EXPECT_EQ(out, "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
}

TEST(ChildProcessesTest, AFailureBeforeExecIsTheStartError) {
  const std::string dir = "/nonexistent/paro-work-dir";
  auto spawned = platform::spawn({"/bin/sh", {"-c", "exit 0"}, dir, platform::OutputMode::Separate});
  ASSERT_FALSE(spawned.ok());
  EXPECT_EQ(spawned.failure.reason.error, "start /bin/sh: No such file or directory");
}

#endif

}  // namespace
