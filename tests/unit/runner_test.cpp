// A run seen from where its messages go: a fake outbound unit records what
// the runner sends, so the lines, the exit status, the time limit and a stop
// are checked without a connection, on Linux and under Wine alike.
#include "runner.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fixture_program.hpp"

namespace {

using namespace std::chrono_literals;
using fixture_program::Program;

class RecordingOutbound : public Outbound {
 public:
  void sendMsg(const OutMessage& msg) override { record(msg); }
  void sendOutputLines(const OutputLines& output) override {
    const char* type = output.stream == OutputStream::Stdout ? "stdout" : "stderr";
    for (std::string_view line : output.lines)
      record(OutMessage{.Type = type, .Data = std::string(line) + "\n"});
  }
  void runEnded() override { record(OutMessage{.Type = "(run ended)"}); }

  // Waits until a message of this type has been sent.
  void waitFor(const std::string& type) {
    std::unique_lock<std::mutex> lock(mu_);
    changed_.wait(lock, [&] {
      for (const OutMessage& msg : sent_) {
        if (msg.Type == type) return true;
      }
      return false;
    });
  }
  // The messages of one type, in the order they were sent.
  std::vector<std::string> data(const std::string& type) const {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<std::string> found;
    for (const OutMessage& msg : sent_) {
      if (msg.Type == type) found.push_back(msg.Data);
    }
    return found;
  }
  std::vector<OutMessage> sent() const {
    std::lock_guard<std::mutex> lock(mu_);
    return sent_;
  }
  // The run_exit, which must be followed by the end of the run and nothing else.
  OutMessage exit() const {
    const std::vector<OutMessage> all = sent();
    EXPECT_GE(all.size(), 2u);
    if (all.size() < 2) return {};
    EXPECT_EQ(all.back().Type, "(run ended)");
    EXPECT_EQ(all[all.size() - 2].Type, "run_exit");
    return all[all.size() - 2];
  }

 private:
  void record(const OutMessage& msg) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      sent_.push_back(msg);
    }
    changed_.notify_all();
  }

  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::vector<OutMessage> sent_;
};

TEST(Runner, SendsEachStreamsLinesThenTheExitStatus) {
  Program program("out one\noutraw two\\r\\n\nerr oops\noutraw no line feed\nexit 3");
  RecordingOutbound out;
  ConnectionRuns runs;
  runProgram(program.path(), out, runs);
  EXPECT_EQ(out.data("stdout"), (std::vector<std::string>{"one\n", "two\n", "no line feed\n"}));
  EXPECT_EQ(out.data("stderr"), (std::vector<std::string>{"oops\n"}));
  EXPECT_EQ(out.exit().Code, 3);
  EXPECT_EQ(out.exit().Data, "") << "the program ended by itself";
}

// Only a page that said hello gets a run_exit after a failed start.
TEST(Runner, AProgramThatCannotStartGetsTheReason) {
  fixture_program::TempDir dir("paro-runner-test");
  const std::string missing = dir.utf8("playground.exe");
  for (const bool hello : {false, true}) {
    RecordingOutbound out;
    ConnectionRuns runs;
    if (hello) runs.noteHello("");
    runProgram(missing, out, runs);
    std::vector<OutMessage> sent = out.sent();
#ifdef _WIN32
    // Windows adds a line on what may have taken the file, right after the
    // reason and before the run's end.
    ASSERT_GE(sent.size(), 2u);
    EXPECT_EQ(sent[1].Type, "stderr");
    EXPECT_EQ(sent[1].Data.rfind("실행할 파일이 없습니다", 0), 0u) << sent[1].Data;
    sent.erase(sent.begin() + 1);
#endif
    ASSERT_EQ(sent.size(), hello ? 2u : 1u);
    EXPECT_EQ(sent[0].Type, "stderr");
    EXPECT_EQ(sent[0].Data.rfind("start " + missing + ": ", 0), 0u) << sent[0].Data;
    EXPECT_EQ(sent[0].Data.back(), '\n');
    if (hello) {
      EXPECT_EQ(sent[1].Type, "run_exit");
      EXPECT_EQ(sent[1].Data, "start_failed");
      EXPECT_EQ(sent[1].Code, -1);
    }
  }
}

// The exit status when the time limit comes (the rules in run_watch.hpp):
// after hello the limit ends what the program started too (on Windows
// through the run's own job, under Wine as well).
// The limit is short for a test but long enough for a program that ends by
// itself to do so first on a busy machine, and the pipes are held for well
// past the limit and its second look. The cases run side by side.
TEST(Runner, TimeLimitDecidesTheExitStatus) {
  struct Case {
    const char* what;
    const char* script;
    int64_t code;
    int64_t helloCode;   // for a page that said hello
    const char* reason;  // for a page that said hello
  };
  const Case cases[] = {
      {"ended by the limit", "out started\nspin", 1, 1, "time_limit"},
      {"ended before the limit, its output held open by a process it started", "holdpipes 6000\nexit 0", -1,
       1, "time_limit"},
      {"ended before the limit, with its own status", "exit 4", 4, 4, ""},
  };
  std::vector<std::thread> runs;
  for (const Case& c : cases) {
    for (const bool hello : {false, true}) {
      runs.emplace_back([&c, hello] {
        Program program(c.script);
        RecordingOutbound out;
        ConnectionRuns connection;
        if (hello) connection.noteHello("");
        runProgram(program.path(), out, connection, 3s);
        const OutMessage exit = out.exit();
        EXPECT_EQ(exit.Code, hello ? c.helloCode : c.code) << c.what << (hello ? ", after hello" : "");
        EXPECT_EQ(exit.Data, hello ? c.reason : "") << c.what << (hello ? ", after hello" : "");
      });
    }
  }
  for (std::thread& run : runs) run.join();
}

// A stop ends the connection's running programs with 1, as the limit does,
// also one asked for a moment ago that has not started yet; run_exit says
// why only to a page that said hello.
TEST(Runner, AStopEndsTheRunningPrograms) {
  for (const bool hello : {false, true}) {
    for (const bool waitForStart : {true, false}) {
      Program program("out started\nspin");
      auto out = std::make_shared<RecordingOutbound>();
      auto runs = std::make_shared<ConnectionRuns>();
      if (hello) runs->noteHello("");
      startRun(program.path(), out, runs);
      if (waitForStart) out->waitFor("stdout");
      runs->running().stopAll();
      out->waitFor("(run ended)");
      const OutMessage exit = out->exit();
      EXPECT_EQ(exit.Code, 1);
      EXPECT_EQ(exit.Data, hello ? "stopped" : "");
    }
  }
}

}  // namespace
