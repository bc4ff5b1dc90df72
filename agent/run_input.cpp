/*
 * Passes typed text, or its end, to the connection's latest interactive run.
 */
#include "run_input.hpp"

#include <memory>

#include "log.hpp"

void giveInput(ConnectionRuns& runs, std::string_view text) {
  // The shared_ptr keeps the run alive for this call, even if it ends meanwhile.
  const std::shared_ptr<Subprocess> run = runs.running().latestInteractive();
  if (run == nullptr) return;
  if (run->input()->offer(text, InputFeed::Clock::now()) == InputFeed::Offer::Overflowed) {
    logLine("프로그램이 읽지 않은 입력이 1MiB를 넘어, 그 프로그램의 입력을 닫았습니다");
  }
}

void endInput(ConnectionRuns& runs) {
  if (const std::shared_ptr<Subprocess> run = runs.running().latestInteractive()) run->input()->end();
}
