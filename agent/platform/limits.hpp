#pragma once
// Limits the system sets on the process. limits_posix.cpp and
// limits_win32.cpp implement them.
#include <cstdint>
#include <optional>

namespace platform {

// Raises the number of descriptors the process may hold to the most it is
// allowed. Each connection holds one, and a look-up of a peer's owner needs
// one more for a moment: desktops often start programs with a soft limit of
// 1024, far below the hard one, and a learner's own idle connections would
// otherwise use it up.
void raiseDescriptorLimit();

// The soft descriptor limit the process was started with, when
// raiseDescriptorLimit changed it: the programs we start get it back, since
// some size their tables by the limit or close every descriptor below it,
// and select() cannot wait on descriptors past 1024. Nothing on Windows.
std::optional<uint64_t> startingDescriptorLimit();

}  // namespace platform
