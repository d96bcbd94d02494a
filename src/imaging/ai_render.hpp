// Illustrator (PDF-compatible) files: the render child and its parent side.
#pragma once

#include <string>
#include <string_view>

namespace zuno::imaging {

inline constexpr std::string_view AI_WORKER_FLAG = "--zuno-render-ai";

// Worker mode: renders the first page of `input` to the PNG `output`, at most `max_width` pixels
// wide. Returns the exit status: 0 rendered, 1 failed, 2 no page, 3 renderer not available.
// Writes nothing to the standard streams.
int run_ai_render_worker(const std::string& input, const std::string& output, int max_width);

}  // namespace zuno::imaging
