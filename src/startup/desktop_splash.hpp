// The page the desktop window shows until the local service answers.
#pragma once

#include <string_view>

namespace zuno::startup {

// One self-contained HTML document (no outside resources): the product tile, name, the line
// "正在启动本地服务…", a spinner, a drag strip along the top and a close button that calls the
// bridge's window_close.
extern const std::string_view SPLASH_HTML;

}  // namespace zuno::startup
