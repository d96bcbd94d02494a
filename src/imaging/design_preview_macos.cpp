// macOS: sips and qlmanage, found on the search path or in /usr/bin and run with a time limit.
#include <unistd.h>

#include <cstdlib>

#include "core/text.hpp"
#include "imaging/design_preview.hpp"

namespace zuno::imaging {

namespace {

// Locates the macOS preview tools and runs them through core::run_process. A lookup takes the
// first executable match on PATH, then tries /usr/bin, and gives nothing if both fail.
class MacPreviewTools : public DesignPreviewTools {
 public:
  std::optional<std::string> find_tool(std::string_view name) override {
    const char* path = std::getenv("PATH");
    if (path) {
      for (const std::string& dir : core::split(path, ':')) {
        if (dir.empty()) continue;
        std::string candidate = dir + "/" + std::string(name);
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
      }
    }
    // Covers a process started with no PATH or one that leaves out the system folder.
    std::string fallback = "/usr/bin/" + std::string(name);
    if (::access(fallback.c_str(), X_OK) == 0) return fallback;
    return std::nullopt;
  }

  core::ProcessResult run_tool(const std::vector<std::string>& argv, double timeout_sec) override {
    return core::run_process(argv, timeout_sec);
  }
};

}  // namespace

std::shared_ptr<DesignPreviewTools> native_design_preview_tools() {
  // Built on the first call, once even with several threads, and shared by later callers.
  static const std::shared_ptr<DesignPreviewTools> tools = std::make_shared<MacPreviewTools>();
  return tools;
}

}  // namespace zuno::imaging
