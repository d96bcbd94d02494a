// Registration of the running service.
#include "core/service_context.hpp"

#include <mutex>

namespace zuno::core {
namespace {
// Keeps one shared pointer behind a mutex. Readers receive their own copy, so a replaced context
// stays alive until the last copy is dropped.
std::mutex g_mutex;
std::shared_ptr<ServiceContext> g_context;
}  // namespace

void set_service_context(std::shared_ptr<ServiceContext> context) {
  std::lock_guard lock(g_mutex);
  g_context = std::move(context);
}

std::shared_ptr<ServiceContext> service_context() {
  std::lock_guard lock(g_mutex);
  return g_context;
}

}  // namespace zuno::core
