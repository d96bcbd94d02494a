// The hook through which lower layers consult the running service, when there is one.
#pragma once

#include <memory>

namespace zuno::core {

// The service state (AppState) registers itself here when the server is created. A lower layer
// that needs service state declares its own small interface and asks for it with
// `service_as<Interface>()`; AppState implements every such interface. Without a service (the
// index and search commands, tests) the accessor gives null and the caller takes its fallback.
class ServiceContext {
 public:
  virtual ~ServiceContext() = default;
};

// Thread-safe; the context lives until replaced (or cleared with nullptr).
void set_service_context(std::shared_ptr<ServiceContext> context);
std::shared_ptr<ServiceContext> service_context();

template <class Interface>
std::shared_ptr<Interface> service_as() {
  return std::dynamic_pointer_cast<Interface>(service_context());
}

}  // namespace zuno::core
