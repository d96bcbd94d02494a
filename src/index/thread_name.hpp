// Names the index's own threads so that a profile or a thread listing tells them apart.
#pragma once

#ifdef __linux__
#include <pthread.h>
#endif

namespace zuno::index {

// At most 15 characters; a no-op where the platform has no cheap way to do it.
inline void name_this_thread([[maybe_unused]] const char* name) {
#ifdef __linux__
  pthread_setname_np(pthread_self(), name);
#endif
}

}  // namespace zuno::index
