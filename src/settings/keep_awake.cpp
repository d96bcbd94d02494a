// Keep-awake on systems that have no sleep control the product uses: nothing to do.
#include "settings/keep_awake.hpp"

#if !defined(_WIN32) && !defined(__APPLE__)
namespace zuno::settings {

void keep_awake_start() {}
void keep_awake_stop() {}

}  // namespace zuno::settings
#endif
