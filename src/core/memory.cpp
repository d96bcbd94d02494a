#include "core/memory.hpp"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace zuno::core {

void release_free_memory() {
#if defined(__GLIBC__)
  // Trims every arena, not only the main one: the free pages inside them are given back too.
  ::malloc_trim(0);
#endif
}

}  // namespace zuno::core
