// How the process's allocator is set up, and how freed memory is given back to the system.
#include "core/memory.hpp"

#include <cstdlib>  // defines __GLIBC__ on glibc systems

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace zuno::core {

void tune_allocator() {
#if defined(__GLIBC__)
  // A fixed threshold also stops glibc from raising it after each large free (it would otherwise
  // follow the biggest picture seen and serve later big buffers from the heaps again). Picture
  // buffers from 4 MiB on are mapped and given back when freed; smaller ones stay in the heaps,
  // which are trimmed after a run. A lower threshold maps every strip and row buffer too, and the
  // workers then queue on the process's one mapping lock (a first run of 1,000 files took twice
  // as long at 256 KiB).
  ::mallopt(M_MMAP_THRESHOLD, 4 * 1024 * 1024);
#endif
}

void release_free_memory() {
#if defined(__GLIBC__)
  // Trims every arena, not only the main one: the free pages inside them are given back too.
  ::malloc_trim(0);
#endif
}

}  // namespace zuno::core
