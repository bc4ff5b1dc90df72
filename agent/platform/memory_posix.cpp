#include "platform/memory.hpp"

// Any C library header defines __GLIBC__ on glibc; tested before one was
// included, it is never set and the calls below silently vanish.
#include <cstdlib>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace platform {

void shareOneHeap() {
#if defined(__GLIBC__)
  mallopt(M_ARENA_MAX, 1);
#endif
}

void returnBigBlocksAtOnce() {
#if defined(__GLIBC__)
  // glibc serves blocks from this size up with a mapping of their own,
  // unmapped on free. Its default threshold slides up to the largest block
  // freed so far (up to 32 MiB), after which blocks of that size come from
  // the heap and stay resident once freed: one page sending 8 MB messages
  // left the agent holding 20 MB or more for good. Setting the threshold
  // stops the sliding. The agent's steady buffers (read chunks, a run's
  // output queue) are smaller or live as long as their run, so this adds no
  // mapping per message on the hot path. Setting it also fixes the trim
  // threshold at its default: a free top of the heap past 128 KiB goes back.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
#endif
}

}  // namespace platform
