/*
 * Keeps an allowance that admit() refills from elapsed time and spends on lines that pass.
 */
#include "log_rate_limit.hpp"

#include "log.hpp"

std::optional<size_t> LogRateLimit::admit(Clock::time_point now) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!started_) {
    started_ = true;
    allowance_ = burst_;
    refilled_ = now;
  }
  // One more line for every interval that has passed, up to the burst.
  while (allowance_ < burst_ && now - refilled_ >= interval_) {
    ++allowance_;
    // Stepping by interval_ keeps the remainder: with 1 s intervals, 2.5 s gives two lines and
    // carries 0.5 s over.
    refilled_ += interval_;
  }
  // Time spent at a full allowance earns nothing towards later lines.
  if (allowance_ == burst_) refilled_ = now;
  if (allowance_ == 0) {
    leftOut_.leaveOut();
    return std::nullopt;
  }
  --allowance_;
  return leftOut_.take();
}

std::string withLeftOut(const std::string& line, size_t left) {
  if (left == 0) return line;
  return line + " (그 사이 같은 일 " + std::to_string(left) + "건은 기록하지 않았습니다)";
}

void logLimited(LogRateLimit& limit, const std::string& line) {
  if (std::optional<size_t> left = limit.admit(LogRateLimit::Clock::now())) logLine(withLeftOut(line, *left));
}
