#include "platform/memory.hpp"

namespace platform {

// The process heap is already one heap for all threads.
void shareOneHeap() {}

// The Windows heap already serves big blocks from a virtual allocation of
// their own and releases it when they are freed.
void returnBigBlocksAtOnce() {}

}  // namespace platform
