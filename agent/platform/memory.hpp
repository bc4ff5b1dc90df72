#pragma once
// How the agent's heap is kept small. memory_posix.cpp and memory_win32.cpp
// implement it.

namespace platform {

// Called once at start, before any thread: has all threads share one heap.
// The agent runs a thread per connection, and a heap per thread (glibc's
// default, up to eight per core) would keep memory for each of them while
// they mostly wait; nothing on the hot path allocates, so they rarely meet
// at the heap's lock.
void shareOneHeap();

// Called once at start, before any thread: a block of a message's size
// (a page may send megabytes) is given back to the system as soon as it is
// freed, rather than kept in the heap for the life of the agent.
void returnBigBlocksAtOnce();

}  // namespace platform
