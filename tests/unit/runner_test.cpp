// A run seen from where its messages go: a fake outbound unit records what
// the runner sends, so the lines, the exit status and the time limit are
// checked without a connection. The programs are small shell scripts.
#if !defined(_WIN32)

#include "runner.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

class RecordingOutbound : public Outbound {
 public:
  void sendMsg(const OutMessage& msg) override {
    std::lock_guard<std::mutex> lock(mu_);
    sent_.push_back(msg);
  }
  void sendOutputLines(const OutputLines& output) override {
    std::lock_guard<std::mutex> lock(mu_);
    const char* type = output.stream == OutputStream::Stdout ? "stdout" : "stderr";
    for (std::string_view line : output.lines) {
      sent_.push_back(OutMessage{.Type = type, .Data = std::string(line) + "\n"});
    }
  }
  void runEnded() override {
    std::lock_guard<std::mutex> lock(mu_);
    sent_.push_back(OutMessage{.Type = "(run ended)"});
  }

  // The messages of one type, in the order they were sent.
  std::vector<std::string> data(const std::string& type) const {
    std::vector<std::string> found;
    for (const OutMessage& msg : sent_) {
      if (msg.Type == type) found.push_back(msg.Data);
    }
    return found;
  }
  std::vector<std::string> types() const {
    std::vector<std::string> found;
    for (const OutMessage& msg : sent_) found.push_back(msg.Type);
    return found;
  }
  const std::vector<OutMessage>& sent() const { return sent_; }

 private:
  std::mutex mu_;
  std::vector<OutMessage> sent_;
};

// A script for /bin/sh run as the program (the runner passes no arguments,
// so the script goes in a file of its own).
class Script {
 public:
  explicit Script(const std::string& body) {
    char name[] = "/tmp/runner_test_XXXXXX";
    const int fd = ::mkstemp(name);
    EXPECT_GE(fd, 0);
    path_ = name;
    const std::string text = "#!/bin/sh\n" + body + "\n";
    EXPECT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::fchmod(fd, 0700);
    ::close(fd);
  }
  ~Script() { ::unlink(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

TEST(Runner, SendsEachStreamsLinesThenTheExitStatus) {
  Script program("printf 'one\\ntwo\\r\\n'; printf 'oops\\n' >&2; printf 'no line feed'; exit 3");
  RecordingOutbound out;
  runProgram(program.path(), out);
  EXPECT_EQ(out.data("stdout"), (std::vector<std::string>{"one\n", "two\n", "no line feed\n"}));
  EXPECT_EQ(out.data("stderr"), (std::vector<std::string>{"oops\n"}));
  // run_exit comes after every line, and the memory goes back after it.
  const std::vector<std::string> types = out.types();
  ASSERT_GE(types.size(), 2u);
  EXPECT_EQ(types[types.size() - 2], "run_exit");
  EXPECT_EQ(types.back(), "(run ended)");
  EXPECT_EQ(out.sent()[types.size() - 2].Code, 3);
}

TEST(Runner, AProgramThatCannotStartGetsTheReasonAndNoExit) {
  RecordingOutbound out;
  runProgram("/nonexistent/dir/program", out);
  ASSERT_EQ(out.types(), (std::vector<std::string>{"stderr"}));
  const std::string text = out.sent()[0].Data;
  EXPECT_EQ(text.rfind("start /nonexistent/dir/program: ", 0), 0u) << text;
  EXPECT_EQ(text.back(), '\n');
}

// The exit status when the time limit comes (the rules in run_watch.hpp),
// with a limit short enough for a test.
TEST(Runner, TimeLimitDecidesTheExitStatus) {
  struct Case {
    const char* what;
    const char* script;
    int64_t code;
  };
  const Case cases[] = {
      {"ended by the limit", "printf 'started\\n'; exec sleep 5", 1},
      {"ended before the limit, its output held open by a process it started", "sleep 1 & exit 0", -1},
      {"ended before the limit, with its own status", "exit 4", 4},
  };
  for (const Case& c : cases) {
    Script program(c.script);
    RecordingOutbound out;
    runProgram(program.path(), out, 100ms);
    const std::vector<std::string> types = out.types();
    ASSERT_GE(types.size(), 2u) << c.what;
    EXPECT_EQ(out.sent()[types.size() - 2].Code, c.code) << c.what;
  }
}

}  // namespace

#endif
