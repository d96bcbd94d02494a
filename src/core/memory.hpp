// Handing freed memory back to the system. A large index run frees hundreds of megabytes of
// decode buffers spread over many threads' heaps; without this the allocator keeps them and an
// idle service stays at the size of its busiest moment.
#pragma once

namespace zuno::core {

// Returns the free memory the allocator holds to the system, as far as it can. Cheap enough to
// call at the end of every index run; safe to call from any thread at any time.
void release_free_memory();

}  // namespace zuno::core
