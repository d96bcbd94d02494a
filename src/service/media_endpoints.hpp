// Pictures the page cannot make itself: a small JPEG of an uploaded query, the original of an
// indexed file for the large view's 1:1 and sharp long pages, and where a hit and its identical
// copies live.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/http_types.hpp"

namespace zuno::service {

class AppState;

// Long side of a query preview.
inline constexpr int QUERY_PREVIEW_MAX_SIDE = 1600;
// Pictures above this many pixels are served reduced to it (same shape) instead of as they are.
inline constexpr long long ORIGINAL_MAX_PIXELS = 48LL * 1000 * 1000;
// Pictures the server would have to decode whole are refused above this many pixels.
inline constexpr long long ORIGINAL_DECODE_MAX_PIXELS = 250LL * 1000 * 1000;
// Ids per request of /api/result-places, and places listed per group of copies.
inline constexpr std::size_t RESULT_PLACES_MAX_IDS = 100;
inline constexpr std::size_t RESULT_PLACES_MAX_COPIES = 50;

// POST /api/query-preview: multipart field "image" → JPEG, at most QUERY_PREVIEW_MAX_SIDE a side.
core::HttpResponse handle_query_preview(AppState& state, const core::HttpRequest& request);
// GET /api/original?id=N: the indexed file itself (JPEG, PNG, GIF, WebP, BMP), or a JPEG of it
// for what browsers cannot draw (TIFF, HEIC, PSD, PSB, AI) or what is too large to send whole.
core::HttpResponse handle_original(AppState& state, const core::HttpRequest& request);
// GET /api/result-places?ids=1,2,3: per hit its library root, folder below it, date, and every
// indexed place of an identical copy (same fingerprints and size) under an enabled root.
core::HttpResponse handle_result_places(AppState& state, const core::HttpRequest& request);

// The resolved form of `path` when it lies inside one of the resolved `roots` (a link inside a
// root that leads outside every root does not); nullopt otherwise or when it does not exist.
std::optional<std::filesystem::path> resolve_inside_roots(const std::filesystem::path& path,
                                                         const std::vector<std::string>& roots);

}  // namespace zuno::service
