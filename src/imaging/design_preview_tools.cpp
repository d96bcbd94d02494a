// Systems without sips and Quick Look: the macOS renderers are simply not available here.
#include "imaging/design_preview.hpp"

#if !defined(__APPLE__)

namespace zuno::imaging {

namespace {

class NoPreviewTools : public DesignPreviewTools {
 public:
  std::optional<std::string> find_tool(std::string_view) override { return std::nullopt; }
  core::ProcessResult run_tool(const std::vector<std::string>&, double) override { return {}; }
};

}  // namespace

std::shared_ptr<DesignPreviewTools> native_design_preview_tools() {
  static const std::shared_ptr<DesignPreviewTools> tools = std::make_shared<NoPreviewTools>();
  return tools;
}

}  // namespace zuno::imaging

#endif
