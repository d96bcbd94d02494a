// Illustrator (PDF-compatible) files: the render child and its parent side.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "imaging/image.hpp"

namespace zuno::imaging {

inline constexpr std::string_view AI_WORKER_FLAG = "--zuno-render-ai";

// Worker mode: renders the first page of `input` to the PNG `output`, at most `max_width` pixels
// wide. Returns the exit status: 0 rendered, 1 failed, 2 no page, 3 renderer not available.
// Writes nothing to the standard streams.
int run_ai_render_worker(const std::string& input, const std::string& output, int max_width);

// Whether this build carries the MuPDF renderer.
bool ai_renderer_available();

// The child's command line: executable, the worker flag, input, output and the width.
std::vector<std::string> ai_worker_command(const std::string& input, const std::string& output,
                                           int max_width);

// Parent side: renders the first page of an ".ai" file in a child process of this executable,
// killed after ZUNO_AI_RENDER_TIMEOUT_SEC, through a temporary "zuno-ai-….png" file that is
// removed on every path. Nothing when the renderer is missing, the extension is not ".ai", or
// the child fails, crashes or times out. Thread-safe; renders run in parallel.
std::optional<Image> render_ai_image(const std::filesystem::path& path, int max_width = 800);

// Tests only: the executable started as the render child ("" = this program) and the time limit
// (a negative value = the setting).
void set_ai_worker_executable_for_tests(const std::string& path);
void set_ai_render_timeout_for_tests(double seconds);

}  // namespace zuno::imaging
