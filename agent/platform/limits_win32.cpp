#include "platform/limits.hpp"

namespace platform {

// Windows sets no per-process limit on sockets or handles that a program
// could raise; the system's own resources are what run out.
void raiseDescriptorLimit() {}

std::optional<uint64_t> startingDescriptorLimit() { return std::nullopt; }

}  // namespace platform
