#pragma once
// Limits the system sets on the process. limits_posix.cpp and
// limits_win32.cpp implement them.

namespace platform {

// Raises the number of descriptors the process may hold to the most it is
// allowed. Each connection holds one, and a look-up of a peer's owner needs
// one more for a moment: desktops often start programs with a soft limit of
// 1024, far below the hard one, and a learner's own idle connections would
// otherwise use it up.
void raiseDescriptorLimit();

}  // namespace platform
