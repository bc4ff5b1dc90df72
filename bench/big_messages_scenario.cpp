// Big messages: what a page that sends messages of several megabytes makes
// the agent hold, at the peak and once the page has gone. Two phases on a
// fresh agent each round:
//  - one page: 8 MB messages that are not compiles (pings that carry a big
//    extra field, a ping with a big key), then a big compile;
//  - a hostile mix, repeated in waves: several pages at once send pings of
//    1 to 8 MB, one compiles, one leaves halfway through a big frame.
// Resident memory is read before, at the peak (VmHWM) and after each phase,
// once every connection of it has closed. "after" is shown as growth over
// the start, so that a heap that keeps what it once held shows, and the
// waves show whether that growth goes on with the length of the run.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "processes.hpp"
#include "requests.hpp"
#include "scenarios.hpp"

namespace bench {
namespace {

constexpr double kMiB = 1024.0 * 1024.0;

double residentMiB(pid_t pid) { return static_cast<double>(statusKiB(pid, "VmRSS")) / 1024.0; }
double peakMiB(pid_t pid) { return static_cast<double>(statusKiB(pid, "VmHWM")) / 1024.0; }

// A ping whose extra field carries size bytes: decoded, skipped, answered.
std::string pingWithField(size_t size) {
  return R"({"type":"ping","pad":")" + std::string(size, 'p') + "\"}";
}

// A ping with one huge key (never matched against a field name).
std::string pingWithKey(size_t size) { return "{\"" + std::string(size, 'k') + R"(":1,"type":"ping"})"; }

// A source of about size bytes that the compiler stand-in builds: one
// command and a comment that makes up the rest.
std::string bigSource(size_t size) { return "out big\n#" + std::string(size, 'c') + "\n"; }

bool pingAndPong(WsClient& client, const std::string& request, std::string& error) {
  std::string_view text;
  if (!client.sendText(request)) {
    error = "big ping: send failed";
    return false;
  }
  if (!nextText(client, text, error)) return false;
  if (text != kPong) {
    error = "big ping: expected pong, got " + std::string(text.substr(0, 200));
    return false;
  }
  return true;
}

// Closes the connection the way a page does and waits until the agent has
// ended it too, so that whatever it held for the page can be gone.
void closeAndWait(WsClient& client, std::string& error) {
  if (!client.sendClose() || !client.waitForEnd()) error = "close: no clean end";
}

// A page that leaves halfway through a big frame: the agent has the start of
// a message it will never finish.
void leaveMidFrame(size_t size, std::string& error) {
  const int fd = connectLoopback(kAgentPort, error);
  if (fd < 0) return;
  std::string reply;
  char chunk[512];
  bool upgraded = sendAll(fd, handshakeRequest());
  while (upgraded && reply.find("\r\n\r\n") == std::string::npos) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) upgraded = false;
    if (n > 0) reply.append(chunk, static_cast<size_t>(n));
  }
  if (!upgraded) {
    error = "mid-frame page: no handshake";
  } else {
    const std::string frame = maskedFrame(0x1, pingWithField(size));
    sendAll(fd, std::string_view(frame).substr(0, frame.size() / 2));
  }
  ::close(fd);
}

struct Sizes {
  size_t bigMessage;  // the non-compile messages of the first phase
  int bigMessages;
  size_t bigCompile;
  int mixedPages;
  size_t mixedLargest;  // pings of 1/8 .. 8/8 of this
  int waves;
};

Sizes sizesFor(const Settings& settings) {
  return Sizes{settings.bigMessage, 6, settings.bigCompile, 4, settings.bigMessage, settings.bigWaves};
}

void onePage(const Sizes& sizes, std::string& error) {
  std::unique_ptr<WsClient> client = WsClient::open(kAgentPort, error);
  if (!client) return;
  for (int i = 0; i < sizes.bigMessages && error.empty(); ++i) {
    pingAndPong(*client, i % 3 == 2 ? pingWithKey(sizes.bigMessage) : pingWithField(sizes.bigMessage), error);
  }
  if (error.empty()) {
    if (std::string failed = compileOn(*client, bigSource(sizes.bigCompile)); !failed.empty()) error = failed;
  }
  if (error.empty()) closeAndWait(*client, error);
}

// One wave of the hostile mix; every page has closed when it returns.
void mixedWave(const Sizes& sizes, std::string& error) {
  std::mutex mu;
  auto fail = [&](const std::string& text) {
    std::lock_guard<std::mutex> lock(mu);
    if (error.empty()) error = text;
  };
  std::vector<std::thread> pages;
  for (int page = 0; page < sizes.mixedPages; ++page) {
    pages.emplace_back([&, page] {
      std::string pageError;
      std::unique_ptr<WsClient> client = WsClient::open(kAgentPort, pageError);
      for (size_t eighth = 1; client && eighth <= 8 && pageError.empty(); ++eighth) {
        // Each page walks the sizes from another start, so they overlap.
        const size_t size = sizes.mixedLargest / 8 * ((eighth + static_cast<size_t>(page) * 3) % 8 + 1);
        pingAndPong(*client, pingWithField(size), pageError);
        if (pageError.empty()) pingAndPong(*client, std::string(kPing), pageError);
      }
      if (client && pageError.empty() && page == 0) {
        pageError = compileOn(*client, bigSource(sizes.mixedLargest));
      }
      if (client && pageError.empty()) closeAndWait(*client, pageError);
      if (!pageError.empty()) fail("mixed page " + std::to_string(page) + ": " + pageError);
    });
  }
  std::string leaving;
  leaveMidFrame(sizes.mixedLargest, leaving);
  for (std::thread& t : pages) t.join();
  if (!leaving.empty()) fail(leaving);
}

// What the agent holds once the pages have gone: their threads end right
// after the close, and the heap gives memory back as they do.
double settledResidentMiB(pid_t pid) {
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  return residentMiB(pid);
}

}  // namespace

ScenarioResult measureBigMessages(const Settings& settings, const Installation& installation) {
  ScenarioResult result{"big messages", {}, {}, {}};
  const Sizes sizes = sizesFor(settings);
  const double largest = static_cast<double>(std::max(sizes.bigMessage, sizes.bigCompile)) / kMiB;
  const std::string mb = std::to_string(sizes.bigMessage / 1'000'000) + " MB";
  Figure before{"resident memory at start", "MiB", Better::Lower, {}, {}, {}, {}};
  Figure onePeak{"peak, one page: " + std::to_string(sizes.bigMessages) + " messages of " + mb + ", a " +
                     std::to_string(sizes.bigCompile / 1'000'000) + " MB compile (goal: 3x the largest)",
                 "MiB",
                 Better::Lower,
                 {},
                 Goal{Better::Lower, 3 * largest},
                 {},
                 {}};
  Figure oneAfter{"kept once that page has gone (over the start)",
                  "MiB",
                  Better::Lower,
                  {},
                  Goal{Better::Lower, 16e6 / kMiB},
                  {},
                  {}};
  Figure mixedPeak{"peak, " + std::to_string(sizes.waves) + " waves of " + std::to_string(sizes.mixedPages) +
                       " pages at once sending up to " + mb + ", a compile, one leaving mid-frame",
                   "MiB",
                   Better::Lower,
                   {},
                   {},
                   {},
                   {}};
  Figure firstWave{"kept after the first wave (over the start)",
                   "MiB",
                   Better::Lower,
                   {},
                   Goal{Better::Lower, 16e6 / kMiB},
                   {},
                   {}};
  Figure lastWave{"kept after the last wave (over the start)",
                  "MiB",
                  Better::Lower,
                  {},
                  Goal{Better::Lower, 16e6 / kMiB},
                  {},
                  {}};
  for (int round = 0; round < settings.rounds && result.error.empty(); ++round) {
    // A fresh agent each round: "at start" means nothing has happened yet.
    std::unique_ptr<RunningAgent> agent = RunningAgent::start(installation, result.error);
    if (!agent) break;
    const pid_t pid = agent->pid();
    const double start = settledResidentMiB(pid);
    before.rounds.push_back(start);

    RoundMeter meter(pid);
    onePage(sizes, result.error);
    onePeak.rounds.push_back(peakMiB(pid));
    oneAfter.rounds.push_back(settledResidentMiB(pid) - start);

    resetPeakRss(pid);
    for (int wave = 0; wave < sizes.waves && result.error.empty(); ++wave) {
      mixedWave(sizes, result.error);
      if (wave == 0) firstWave.rounds.push_back(settledResidentMiB(pid) - start);
    }
    mixedPeak.rounds.push_back(peakMiB(pid));
    lastWave.rounds.push_back(settledResidentMiB(pid) - start);
    result.costs.push_back(meter.finish());
  }
  result.figures = {before, onePeak, oneAfter, mixedPeak, firstWave, lastWave};
  return result;
}

}  // namespace bench
