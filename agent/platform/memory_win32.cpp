#include "platform/memory.hpp"

namespace platform {

// The process heap is already one heap for all threads.
void shareOneHeap() {}

}  // namespace platform
