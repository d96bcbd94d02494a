// Handing freed memory back to the system. A large index run frees hundreds of megabytes of
// decode buffers spread over many threads' heaps; without this the allocator keeps them and an
// idle service stays at the size of its busiest moment.
#pragma once

#include <cstdint>

namespace zuno::core {

// Sets the allocator up for a long-lived process that now and then decodes very large
// pictures on many threads: blocks of 4 MiB and more are mapped on their own and unmapped when
// freed, instead of being carved from per-thread heaps that keep their pages long after. Called
// once, first thing in main.
void tune_allocator();

// Returns the free memory the allocator holds to the system, as far as it can. Cheap enough to
// call at the end of every index run; safe to call from any thread at any time.
void release_free_memory();

// The same, a little later and on a thread of its own: once these calls have paused for a
// second, and at least every 30 seconds while they go on. For work that leaves freed memory
// behind in small pieces (requests: searches, thumbnails, sign-ins), whose end is not one place.
// Costs the caller a clock read and a lock taken for a moment.
void release_free_memory_soon();

// How many times free memory was released (tests).
std::uint64_t free_memory_releases();

}  // namespace zuno::core
