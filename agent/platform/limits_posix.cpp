#include <sys/resource.h>

#include "platform/limits.hpp"

namespace platform {

void raiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  // A failure leaves the limit as it was, which still works, only sooner full.
  static_cast<void>(::setrlimit(RLIMIT_NOFILE, &limit));
}

}  // namespace platform
