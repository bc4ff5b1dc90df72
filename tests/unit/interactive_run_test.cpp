// Runs that read what their page types: the time-limit rule, the bounded
// feed of input, the unfinished line shown as a prompt, and a whole run
// with input, prompt and end of input, on Linux and under Wine alike.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fixture_program.hpp"
#include "input_feed.hpp"
#include "interactive_limit.hpp"
#include "line_splitter.hpp"
#include "runner.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The expected deadline is the later of start and last input plus 30 s, cut at start plus ten
// minutes. Input at 20 s gives 20 + 30 = 50 s; input at 9 min 50 s would give 10 min 20 s, so the
// ceiling of 10 min holds.
TEST(InteractiveLimit, CountsFromTheLaterOfStartAndLastInputUnderTheCeiling) {
  const Clock::time_point t0{};  // the run's start, on an injected clock
  // clang-format off
  const struct {
    const char* what;
    std::optional<Clock::duration> lastInput;  // after the start
    Clock::duration due;                       // after the start
  } cases[] = {
      {"no input: the plain limit", std::nullopt, 30s},
      {"input at the start", 0s, 30s},
      {"input after 20 s moves it on", 20s, 50s},
      {"input after 40 s, past the first limit, still counts", 40s, 70s},
      {"input near the ceiling: the ceiling holds", 9min + 50s, 10min},
      {"input past the ceiling: the ceiling holds", 12min, 10min},
  };
  // clang-format on
  for (const auto& c : cases) {
    const std::optional<Clock::time_point> last =
        c.lastInput ? std::optional<Clock::time_point>(t0 + *c.lastInput) : std::nullopt;
    EXPECT_EQ(interactiveDeadline(t0, last, 30s) - t0, c.due) << c.what;
  }
}

// Taking the unfinished line removes it: the line feed fed afterwards completes only what was held
// back. From "ab" plus two bytes of a three-byte letter, "ab" is taken and the two bytes come out
// as the rest.
TEST(LineSplitter, TakesAnUnfinishedLineButNotAHalfCharacterOrATrailingCr) {
  // clang-format off
  const struct {
    std::string fed;
    std::string taken;
    std::string rest;  // the line once a line feed follows
  } cases[] = {
      {"이름: ", "이름: ", ""},
      {"ab\xea\xb0", "ab", "\xea\xb0"},   // 가 without its last byte
      {"ab\r", "ab", ""},                  // \r\n may follow: the \r is no text
      {"\xea", "", "\xea"},
      {"done\nnext", "next", ""},
  };
  // clang-format on
  for (const auto& c : cases) {
    LineSplitter splitter;
    LineBatch batch;
    splitter.feed(c.fed, batch);
    EXPECT_EQ(splitter.takeUnfinished(), c.taken) << c.fed;
    splitter.feed("\n", batch);
    // Exactly one line is expected even after "done\nnext", because each feed starts the batch
    // anew and "done" belonged to the first one.
    ASSERT_EQ(batch.lines().size(), 1U) << c.fed;
    EXPECT_EQ(batch.lines()[0], c.rest) << c.fed;
  }
}

// A program's input that records what reaches it; it takes nothing while
// blocked, until cancelled.
class FakeInput : public platform::PipeWriter {
 public:
  // Shared by the fake and the test because the feed owns the fake and destroys it; what was
  // received must still be readable afterwards.
  struct State {
    std::mutex mu;
    std::condition_variable changed;
    std::string received;
    bool blocked = false;
    bool cancelled = false;
    bool closed = false;
  };
  explicit FakeInput(std::shared_ptr<State> state) : state_(std::move(state)) {}
  // Destruction is the closing of the input, so waiters learn here that the feed has let go of its
  // writer.
  ~FakeInput() override {
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->closed = true;
    state_->changed.notify_all();
  }
  bool write(const char* data, size_t size) override {
    std::unique_lock<std::mutex> lock(state_->mu);
    // Cancelling wins over a lifted block: a cancelled write returns false and adds nothing to
    // what was received.
    state_->changed.wait(lock, [this] { return !state_->blocked || state_->cancelled; });
    if (state_->cancelled) return false;
    state_->received.append(data, size);
    state_->changed.notify_all();
    return true;
  }
  void cancel() override {
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->cancelled = true;
    state_->changed.notify_all();
  }

 private:
  std::shared_ptr<State> state_;
};

// Runs a feed's pump on a thread of its own against a fake input. The thread uses this object, so
// the destructor abandons the feed to make pump return and joins before the members go.
struct FedProgram {
  std::shared_ptr<FakeInput::State> state = std::make_shared<FakeInput::State>();
  InputFeed feed;
  std::thread pump;

  explicit FedProgram(bool blocked) {
    state->blocked = blocked;
    feed.attach(std::make_unique<FakeInput>(state));
    pump = std::thread([this] { feed.pump(); });
  }
  ~FedProgram() {
    feed.abandon();
    pump.join();
  }
  // Waits until the input is closed and returns what reached the program.
  std::string closedWith() {
    std::unique_lock<std::mutex> lock(state->mu);
    state->changed.wait(lock, [this] { return state->closed; });
    return state->received;
  }
};

TEST(InputFeed, EndClosesTheInputAfterEverythingTakenIsWritten) {
  FedProgram program(false);
  const Clock::time_point t{};
  EXPECT_EQ(program.feed.offer("one\n", t), InputFeed::Offer::Taken);
  EXPECT_EQ(program.feed.offer("two\n", t), InputFeed::Offer::Taken);
  program.feed.end();
  EXPECT_EQ(program.closedWith(), "one\ntwo\n");
  EXPECT_EQ(program.feed.offer("late\n", t), InputFeed::Offer::Closed);
}

// Chunks of 64 KiB are offered one second apart on the injected clock. Those at 0 to 15 s are
// taken, 16 x 64 KiB = 1 MiB in all, and the one at 16 s overflows, which leaves the last input at
// 15 s.
TEST(InputFeed, PastTheBoundTheInputClosesAtOnceAndLaterTextIsDropped) {
  FedProgram program(true);  // never reads
  const Clock::time_point start{};
  const std::string chunk(64 * 1024, 'x');
  size_t taken = 0;
  InputFeed::Offer offer = InputFeed::Offer::Taken;
  for (int i = 0; i < 40 && offer == InputFeed::Offer::Taken; ++i) {
    offer = program.feed.offer(chunk, start + std::chrono::seconds(i));
    if (offer == InputFeed::Offer::Taken) taken += chunk.size();
  }
  EXPECT_EQ(offer, InputFeed::Offer::Overflowed);
  // Bytes the pump has already handed to the blocked write must still count as held, or more than
  // the bound would be taken here.
  EXPECT_EQ(taken, InputFeed::kMaxHeld) << "everything up to the bound is held";
  EXPECT_EQ(program.closedWith(), "") << "closed at once, though the program never read";
  EXPECT_EQ(program.feed.offer("x", start + 1h), InputFeed::Offer::Closed);
  EXPECT_EQ(program.feed.lastInput(), start + 15s) << "input past the bound does not count";
}

TEST(InputFeed, OnlyTextThatIsTakenCountsAsInput) {
  FedProgram program(false);
  const Clock::time_point t{};
  EXPECT_EQ(program.feed.lastInput(), std::nullopt);
  // An offer of empty text must not move the time limit on, so it leaves no time of input behind.
  program.feed.offer("", t + 5s);
  EXPECT_EQ(program.feed.lastInput(), std::nullopt) << "empty text";
  program.feed.offer("a", t + 7s);
  program.feed.end();
  program.feed.offer("b", t + 9s);
  EXPECT_EQ(program.feed.lastInput(), t + 7s) << "text after the end";
}

// Records what a run sends, and lets a test wait for a message.
class RecordingOutbound : public Outbound {
 public:
  void sendMsg(const OutMessage& msg) override { record(msg.Type, msg.Data); }
  void sendOutputLines(const OutputLines& output) override {
    for (std::string_view line : output.lines) {
      // A whole line is recorded with its line feed, which tells it apart from a prompt sent
      // through sendMsg without one.
      record(output.stream == OutputStream::Stdout ? "stdout" : "stderr", std::string(line) + "\n");
    }
  }
  void runEnded() override {}

  void waitFor(const std::string& type, const std::string& data) {
    std::unique_lock<std::mutex> lock(mu_);
    changed_.wait(lock, [&] {
      for (const auto& [t, d] : sent_) {
        if (t == type && d == data) return true;
      }
      return false;
    });
  }
  std::vector<std::pair<std::string, std::string>> sent() {
    std::lock_guard<std::mutex> lock(mu_);
    return sent_;
  }

 private:
  void record(const std::string& type, const std::string& data) {
    std::lock_guard<std::mutex> lock(mu_);
    sent_.emplace_back(type, data);
    changed_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::pair<std::string, std::string>> sent_;
};

TEST(InteractiveRun, APromptShowsBeforeTheAnswerWhichReachesTheProgram) {
  fixture_program::Program program("ask 이름: \nreadline\nout 끝");
  RecordingOutbound out;
  ConnectionRuns runs;
  std::thread run([&] { runProgram(program.path(), out, runs, kMaxRunTime, true); });
  // The prompt comes while the program waits for its answer.
  out.waitFor("stdout", "이름: ");
  // Looked up only after the prompt has come, which proves that the program is running and waiting
  // for its input.
  const std::shared_ptr<Subprocess> unit = runs.running().latestInteractive();
  ASSERT_NE(unit, nullptr);
  unit->input()->offer("파로\n", Clock::now());
  unit->input()->end();
  run.join();
  // The prompt is not sent again with the rest of its line: the echoed answer comes as a line of
  // its own. Ending the input after the answer is what gives the eof line.
  const std::vector<std::pair<std::string, std::string>> expected{{"stdout", "이름: "},
                                                                  {"stdout", "파로\n"},
                                                                  {"stdout", "<eof>\n"},
                                                                  {"stdout", "끝\n"},
                                                                  {"run_exit", ""}};
  EXPECT_EQ(out.sent(), expected);
}

TEST(InteractiveRun, ARunThatDidNotAskKeepsWholeLinesAndHasNoInput) {
  // The pause leaves time for the unfinished text to be sent as a prompt; without the input flag
  // it must wait and come out joined with the next output as one line.
  fixture_program::Program program("outraw 이름: \nsleep 200\nout 끝");
  RecordingOutbound out;
  ConnectionRuns runs;
  runProgram(program.path(), out, runs);
  const std::vector<std::pair<std::string, std::string>> expected{{"stdout", "이름: 끝\n"}, {"run_exit", ""}};
  EXPECT_EQ(out.sent(), expected);
}

}  // namespace
