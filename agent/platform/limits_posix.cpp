#include <sys/resource.h>

#include <atomic>

#include "platform/limits.hpp"

namespace platform {

namespace {

// Written once at start, before any thread that starts programs exists.
std::atomic<bool> raised{false};
std::atomic<uint64_t> startingSoft{0};

}  // namespace

void raiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max) return;
  const rlim_t starting = limit.rlim_cur;
  limit.rlim_cur = limit.rlim_max;
  // A failure leaves the limit as it was, which still works, only sooner full.
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  startingSoft = static_cast<uint64_t>(starting);
  raised = true;
}

std::optional<uint64_t> startingDescriptorLimit() {
  if (!raised) return std::nullopt;
  return startingSoft.load();
}

}  // namespace platform
