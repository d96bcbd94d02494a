#include "core/memory.hpp"

#include <cstdlib>  // defines __GLIBC__ on glibc systems

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace zuno::core {

void tune_allocator() {
#if defined(__GLIBC__)
  // A fixed threshold also stops glibc from raising it after each large free (it would otherwise
  // follow the biggest picture seen and serve later big buffers from the heaps again).
  ::mallopt(M_MMAP_THRESHOLD, 256 * 1024);
#endif
}

void release_free_memory() {
#if defined(__GLIBC__)
  // Trims every arena, not only the main one: the free pages inside them are given back too.
  ::malloc_trim(0);
#endif
}

}  // namespace zuno::core
