// Placeholder until the MuPDF renderer lands.
#include "imaging/ai_render.hpp"

namespace zuno::imaging {
int run_ai_render_worker(const std::string&, const std::string&, int) { return 3; }
}  // namespace zuno::imaging
