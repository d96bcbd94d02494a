// Launch at login on macOS: the per-user LaunchAgent, written and removed only (it takes effect
// at the next login).
#include "settings/launch_at_login.hpp"

namespace zuno::settings {

core::Json read_startup_status(std::string_view host, int port) {
  return read_launch_agent_status(startup_agent_path(), startup_program_arguments(host, port));
}

core::Json set_startup_enabled(bool enabled, std::string_view host, int port) {
  return set_launch_agent_enabled(startup_agent_path(), enabled,
                                  startup_program_arguments(host, port));
}

}  // namespace zuno::settings
