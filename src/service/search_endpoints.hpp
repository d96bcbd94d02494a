// Search and media endpoints: the search upload, thumbnails, large previews and opening a
// result's folder. Declared in endpoints.hpp; these are the pieces tests reach directly.
#pragma once

#include <string>

namespace zuno::service {

// The placeholders sent (status 200) when a thumbnail or preview cannot be made.
std::string thumbnail_placeholder_svg();
std::string preview_placeholder_svg();

// Height of a picture enlarged to `width` (rounded half to even, at least 1).
int enlarged_height(int width, int height, int new_width);

}  // namespace zuno::service
