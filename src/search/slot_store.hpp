// The in-memory form of the index fingerprints: immutable segments of column arrays, one slot
// per whole image and per tile, each segment ordered by path so that a folder is a slot range.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zuno::search {

inline constexpr int COLOR_BINS = 64;

// Dot product of two 64-value single-precision vectors in one fixed summation order (eight
// lanes of fused multiply-adds, then a fixed pairwise sum), identical on every code path.
float color_dot(const float* a, const float* b);

// Single-precision histogram divided by its Euclidean norm (norm floored at 1e-9). A histogram
// whose norm is below 1e-9 becomes all zeros, so its dot with anything is 0. Returns false then.
bool normalize_color(const double* values, float* out);

inline constexpr int COLOR_BLOCKS = 16;
inline constexpr int COLOR_BLOCK_SIZE = COLOR_BINS / COLOR_BLOCKS;

// The block norms of a normalised vector (see Segment::color_blocks), rounded up or exact.
void color_block_bounds(const float* color, std::uint8_t* out);
void color_block_norms(const float* color, float* out);
// Each value of a normalised vector in 1/255 steps rounded up (0 for values at or below 0), so
// that the dot with any non-negative vector never falls below the dot with the real values.
void color_fine_bounds(const float* color, std::uint8_t* out);

inline constexpr std::uint8_t SLOT_REGION = 1;

// One slot's values before it is placed in a segment.
struct SlotRow {
  std::uint64_t phash = 0;
  std::uint64_t dhash = 0;
  std::int64_t id = 0;  // image id (a tile's image_id)
  std::int64_t file_size = 0;
  std::int32_t width = 0;  // size for aspect similarity (the tile's own for a tile)
  std::int32_t height = 0;
  std::int32_t image_width = 0;
  std::int32_t image_height = 0;
  std::int32_t region_y = -1;
  std::int32_t region_height = 0;
  std::uint8_t flags = 0;
};

// Column arrays of n slots, sorted by path (byte order). Never changed once built.
struct Segment {
  std::size_t n = 0;
  std::vector<std::uint64_t> hashes;  // 2n: phash, dhash of each slot
  std::vector<float> colors;          // 64n, normalised
  // Upper bounds of each block of eight colour values' norm, in 1/255 steps rounded up: the
  // colour term can never exceed sum(block norm × query block norm).
  std::vector<std::uint8_t> color_blocks;  // 16n
  std::vector<std::uint8_t> color_fine;    // 64n, see color_fine_bounds
  std::vector<double> aspect_logs;         // ln(max(w/h, 1e-6)); NaN when a size is not above 0
  std::vector<std::int64_t> ids;
  std::vector<std::int64_t> sizes;
  std::vector<std::int32_t> widths, heights;
  std::vector<std::int32_t> image_widths, image_heights;
  std::vector<std::int32_t> region_ys, region_heights;
  std::vector<std::uint8_t> flags;
  // Paths and names share one text arena; a name that ends its path points into it.
  std::string arena;
  std::vector<std::uint64_t> path_at, name_at;
  std::vector<std::uint32_t> path_len, name_len;
  // Image slots and tile slots, each ordered by image id, for refreshes.
  std::vector<std::uint32_t> image_slots;
  std::vector<std::uint32_t> tile_slots_by_image;
  std::size_t image_count = 0;

  std::string_view path(std::size_t i) const { return {arena.data() + path_at[i], path_len[i]}; }
  std::string_view name(std::size_t i) const { return {arena.data() + name_at[i], name_len[i]}; }
  bool is_region(std::size_t i) const { return (flags[i] & SLOT_REGION) != 0; }
  // The slots of `list` (image_slots or tile_slots_by_image) whose image id is `id`.
  std::pair<const std::uint32_t*, const std::uint32_t*> slots_of(
      const std::vector<std::uint32_t>& list, std::int64_t id) const;
  std::size_t memory_bytes() const;
};

// Collects slots in arrival order and turns them into a path-ordered segment.
class SegmentBuilder {
 public:
  void reserve(std::size_t slots, std::size_t text_bytes);
  // `color` holds 64 normalised values (or null for all zeros).
  void add(const SlotRow& row, const float* color, std::string_view path, std::string_view name);
  // Copies one slot of an existing segment, with the image fields taken from `image` when given.
  void add_from(const Segment& seg, std::size_t slot, const SlotRow* image);
  std::size_t size() const { return rows_.size(); }
  std::shared_ptr<const Segment> finish();

 private:
  std::vector<SlotRow> rows_;
  std::vector<float> colors_;
  std::string text_;
  std::vector<std::uint64_t> path_at_, name_at_;
  std::vector<std::uint32_t> path_len_, name_len_;
};

// Slot ranges [begin, end) of one segment whose paths lie under any of the scope paths, by the
// same textual rule as index::path_is_under; sorted and disjoint.
std::vector<std::pair<std::uint32_t, std::uint32_t>> scope_ranges(
    const Segment& seg, const std::vector<std::string>& scope_paths);

}  // namespace zuno::search
