// Segments of slot columns: building, path order, the colour dot product and scope ranges.
#include "search/slot_store.hpp"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>

#include "index/database.hpp"

namespace zuno::search {
namespace {

// Each lane j sums the products at j, j + 8, … j + 56, as one lane of the AVX2 register does.
// std::fmaf rounds once per step like the hardware instruction; a separate multiply and add would
// round twice and could change the last bit.
float color_dot_portable(const float* a, const float* b) {
  float lane[8];
  for (int j = 0; j < 8; ++j) lane[j] = a[j] * b[j];
  for (int v = 1; v < 8; ++v)
    for (int j = 0; j < 8; ++j) lane[j] = std::fmaf(a[v * 8 + j], b[v * 8 + j], lane[j]);
  // Float addition is not associative, so this grouping must stay the same as the one in
  // color_dot_avx2.
  return ((lane[0] + lane[4]) + (lane[2] + lane[6])) + ((lane[1] + lane[5]) + (lane[3] + lane[7]));
}

#if defined(__x86_64__)
// The target attribute enables these instructions for this function alone, so it may run only
// after pick_dot has checked the processor. The inputs need no alignment; the aligned store does
// need the 32-byte `lane`.
__attribute__((target("avx2,fma"))) float color_dot_avx2(const float* a, const float* b) {
  __m256 acc = _mm256_mul_ps(_mm256_loadu_ps(a), _mm256_loadu_ps(b));
  for (int v = 1; v < 8; ++v)
    acc = _mm256_fmadd_ps(_mm256_loadu_ps(a + v * 8), _mm256_loadu_ps(b + v * 8), acc);
  alignas(32) float lane[8];
  _mm256_store_ps(lane, acc);
  return ((lane[0] + lane[4]) + (lane[2] + lane[6])) + ((lane[1] + lane[5]) + (lane[3] + lane[7]));
}

using DotFn = float (*)(const float*, const float*);
DotFn pick_dot() {
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) return color_dot_avx2;
  return color_dot_portable;
}
// Set during this file's dynamic initialisation, so color_dot must not be called from a static
// initialiser elsewhere, where DOT may still be null.
const DotFn DOT = pick_dot();
#endif

// The size test comes first to keep memcmp inside `s`. An empty prefix matches everything.
bool starts_with(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && std::memcmp(s.data(), p.data(), p.size()) == 0;
}

// Only the view shrinks, one separator of either kind at a time: "/a/b//" gives "/a/b", and "/"
// gives an empty string, which scope_ranges skips.
std::string strip_trailing_separators(std::string_view root) {
  while (!root.empty() && (root.back() == '/' || root.back() == '\\')) root.remove_suffix(1);
  return std::string(root);
}

}  // namespace

float color_dot(const float* a, const float* b) {
#if defined(__x86_64__)
  return DOT(a, b);
#else
  return color_dot_portable(a, b);
#endif
}

// The values are narrowed before they are squared, so the norm belongs to the floats stored in
// `out`; the sum runs in double to limit rounding. A histogram with just 3 and 4 has norm 5 and
// becomes 0.6 and 0.8.
bool normalize_color(const double* values, float* out) {
  double sum = 0;
  for (int i = 0; i < COLOR_BINS; ++i) {
    float f = static_cast<float>(values[i]);
    out[i] = f;
    sum += static_cast<double>(f) * f;
  }
  float norm = static_cast<float>(std::sqrt(sum));
  // Written as a negation so that a NaN norm, for which every comparison is false, also ends in
  // the all-zero branch.
  if (!(norm >= 1e-9f)) {
    std::fill(out, out + COLOR_BINS, 0.0f);
    return false;
  }
  for (int i = 0; i < COLOR_BINS; ++i) out[i] = out[i] / norm;
  return true;
}

void color_block_norms(const float* color, float* out) {
  for (int b = 0; b < COLOR_BLOCKS; ++b) {
    double sum = 0;
    for (int j = 0; j < COLOR_BLOCK_SIZE; ++j) {
      double v = color[b * COLOR_BLOCK_SIZE + j];
      sum += v * v;
    }
    out[b] = static_cast<float>(std::sqrt(sum));
  }
}

// By the Cauchy-Schwarz inequality the dot of two blocks is at most the product of their norms.
// Rounding up keeps that true for the stored byte: a norm of 0.5 gives 127.5 and is stored as 128.
void color_block_bounds(const float* color, std::uint8_t* out) {
  float norms[COLOR_BLOCKS];
  color_block_norms(color, norms);
  for (int b = 0; b < COLOR_BLOCKS; ++b) {
    // The relative headroom covers the rounding of the norm itself.
    double q = std::ceil(static_cast<double>(norms[b]) * 255.0 * (1 + 1e-6));
    // A norm of exactly 1 reaches 256 through the headroom, which does not fit a byte; the cap
    // stores 255, which the scans read back as 1.
    out[b] = static_cast<std::uint8_t>(std::min(255.0, q));
  }
}

void color_fine_bounds(const float* color, std::uint8_t* out) {
  for (int i = 0; i < COLOR_BINS; ++i) {
    double q = std::ceil(static_cast<double>(color[i]) * 255.0 * (1 + 1e-6));
    // Raising a negative value to 0 keeps an upper bound only against non-negative queries, so the
    // ranking checks fine_bound_holds before using these bytes.
    out[i] = static_cast<std::uint8_t>(std::clamp(q, 0.0, 255.0));
  }
}

// Binary search, so `list` must be ordered by image id, as finish() leaves it. An id that is not
// there gives two equal pointers.
std::pair<const std::uint32_t*, const std::uint32_t*> Segment::slots_of(
    const std::vector<std::uint32_t>& list, std::int64_t id) const {
  auto lo = std::lower_bound(list.begin(), list.end(), id,
                             [&](std::uint32_t slot, std::int64_t v) { return ids[slot] < v; });
  // std::upper_bound passes the value first and the element second, the reverse of
  // std::lower_bound, hence the swapped parameters.
  auto hi = std::upper_bound(lo, list.end(), id,
                             [&](std::int64_t v, std::uint32_t slot) { return v < ids[slot]; });
  return {list.data() + (lo - list.begin()), list.data() + (hi - list.begin())};
}

// Counts capacity, not size, so reserved but unused space is included.
std::size_t Segment::memory_bytes() const {
  auto v = [](const auto& vec) { return vec.capacity() * sizeof(vec[0]); };
  return v(hashes) + v(colors) + v(color_blocks) + v(color_fine) + v(aspect_logs) + v(ids) + v(sizes) + v(widths) +
         v(heights) + v(image_widths) + v(image_heights) + v(region_ys) + v(region_heights) +
         v(flags) + arena.capacity() + v(path_at) + v(name_at) + v(path_len) + v(name_len) +
         v(image_slots) + v(tile_slots_by_image) + sizeof(Segment);
}

void SegmentBuilder::reserve(std::size_t slots, std::size_t text_bytes) {
  rows_.reserve(slots);
  colors_.reserve(slots * COLOR_BINS);
  text_.reserve(text_bytes);
  path_at_.reserve(slots);
  name_at_.reserve(slots);
  path_len_.reserve(slots);
  name_len_.reserve(slots);
}

// Every call appends to all columns, so one index means the same slot in each. Texts are kept as
// offsets because text_ may move when it grows.
void SegmentBuilder::add(const SlotRow& row, const float* color, std::string_view path,
                         std::string_view name) {
  rows_.push_back(row);
  // A null colour still takes 64 values; otherwise the colours of all later slots would shift.
  if (color)
    colors_.insert(colors_.end(), color, color + COLOR_BINS);
  else
    colors_.resize(colors_.size() + COLOR_BINS, 0.0f);
  // Recorded before the append, when the size of text_ is still the position where the path will
  // start.
  path_at_.push_back(text_.size());
  path_len_.push_back(static_cast<std::uint32_t>(path.size()));
  text_.append(path);
  // Most names are the last component of their path: point into it instead of storing twice.
  if (name.size() <= path.size() && path.substr(path.size() - name.size()) == name) {
    // For "a/b.jpg" stored at 100, the name "b.jpg" starts at 100 + 7 − 5 = 102.
    name_at_.push_back(path_at_.back() + path.size() - name.size());
  } else {
    name_at_.push_back(text_.size());
    text_.append(name);
  }
  name_len_.push_back(static_cast<std::uint32_t>(name.size()));
}

// The colour is copied as it is, already normalised. `image` replaces the file size and the
// whole-image dimensions only; hashes, region, own size, path and name stay those of the slot.
void SegmentBuilder::add_from(const Segment& seg, std::size_t i, const SlotRow* image) {
  SlotRow row;
  row.phash = seg.hashes[2 * i];
  row.dhash = seg.hashes[2 * i + 1];
  row.id = seg.ids[i];
  row.file_size = seg.sizes[i];
  row.width = seg.widths[i];
  row.height = seg.heights[i];
  row.image_width = seg.image_widths[i];
  row.image_height = seg.image_heights[i];
  row.region_y = seg.region_ys[i];
  row.region_height = seg.region_heights[i];
  row.flags = seg.flags[i];
  if (image) {
    row.file_size = image->file_size;
    row.image_width = image->image_width;
    row.image_height = image->image_height;
  }
  // add() stores the texts anew, since offsets into the old segment's arena mean nothing in this
  // builder.
  add(row, seg.colors.data() + i * COLOR_BINS, seg.path(i), seg.name(i));
}

// Sorts a list of indices rather than the rows, then copies every column in that order. The text
// itself is not rearranged, so the recorded offsets stay valid in the arena.
std::shared_ptr<const Segment> SegmentBuilder::finish() {
  auto seg = std::make_shared<Segment>();
  std::size_t n = rows_.size();
  seg->n = n;
  std::vector<std::uint32_t> order(n);
  std::iota(order.begin(), order.end(), 0u);
  auto path_of = [&](std::uint32_t i) {
    return std::string_view(text_.data() + path_at_[i], path_len_[i]);
  };
  // Byte order puts paths with a common prefix side by side, which the binary searches of
  // scope_ranges rely on. The sort is not stable: slots with equal paths may come in any order.
  std::sort(order.begin(), order.end(),
            [&](std::uint32_t a, std::uint32_t b) { return path_of(a) < path_of(b); });
  seg->hashes.resize(2 * n);
  seg->colors.resize(n * COLOR_BINS);
  seg->ids.resize(n);
  seg->color_blocks.resize(n * COLOR_BLOCKS);
  seg->color_fine.resize(n * COLOR_BINS);
  seg->aspect_logs.resize(n);
  seg->sizes.resize(n);
  seg->widths.resize(n);
  seg->heights.resize(n);
  seg->image_widths.resize(n);
  seg->image_heights.resize(n);
  seg->region_ys.resize(n);
  seg->region_heights.resize(n);
  seg->flags.resize(n);
  seg->path_at.resize(n);
  seg->name_at.resize(n);
  seg->path_len.resize(n);
  seg->name_len.resize(n);
  // Must follow the sort, because path_of reads text_.
  seg->arena = std::move(text_);
  for (std::size_t k = 0; k < n; ++k) {
    std::uint32_t i = order[k];
    const SlotRow& r = rows_[i];
    seg->hashes[2 * k] = r.phash;
    seg->hashes[2 * k + 1] = r.dhash;
    // Widened first: a 32-bit product would wrap from 67,108,864 slots on.
    std::memcpy(seg->colors.data() + k * COLOR_BINS, colors_.data() + std::size_t(i) * COLOR_BINS,
                COLOR_BINS * sizeof(float));
    seg->ids[k] = r.id;
    // Both bounds are computed from the segment's own copy, so the memcpy has to come first.
    color_block_bounds(seg->colors.data() + k * COLOR_BINS,
                       seg->color_blocks.data() + k * COLOR_BLOCKS);
    color_fine_bounds(seg->colors.data() + k * COLOR_BINS, seg->color_fine.data() + k * COLOR_BINS);
    // A 200 × 100 slot gets ln 2 ≈ 0.693. The floor of 1e-6 matches make_rank_query, so equal
    // ratios compare as equal; NaN makes aspect_term return 0.
    seg->aspect_logs[k] = (r.width > 0 && r.height > 0)
                              ? std::log(std::max(static_cast<double>(r.width) / r.height, 1e-6))
                              : std::nan("");
    seg->sizes[k] = r.file_size;
    seg->widths[k] = r.width;
    seg->heights[k] = r.height;
    seg->image_widths[k] = r.image_width;
    seg->image_heights[k] = r.image_height;
    seg->region_ys[k] = r.region_y;
    seg->region_heights[k] = r.region_height;
    seg->flags[k] = r.flags;
    seg->path_at[k] = path_at_[i];
    seg->name_at[k] = name_at_[i];
    seg->path_len[k] = path_len_[i];
    seg->name_len[k] = name_len_[i];
    if (r.flags & SLOT_REGION)
      seg->tile_slots_by_image.push_back(static_cast<std::uint32_t>(k));
    else
      seg->image_slots.push_back(static_cast<std::uint32_t>(k));
  }
  seg->image_count = seg->image_slots.size();
  auto by_id = [&](std::uint32_t a, std::uint32_t b) { return seg->ids[a] < seg->ids[b]; };
  // The lists were filled in path order; slots_of needs them by id. Ids are compared through the
  // segment, so its id column must be complete by now.
  std::sort(seg->image_slots.begin(), seg->image_slots.end(), by_id);
  std::sort(seg->tile_slots_by_image.begin(), seg->tile_slots_by_image.end(), by_id);
  seg->image_slots.shrink_to_fit();
  seg->tile_slots_by_image.shrink_to_fit();
  rows_ = {};
  colors_ = {};
  path_at_ = {};
  name_at_ = {};
  path_len_ = {};
  name_len_ = {};
  return seg;
}

// Finds, per scope path, the slots equal to it and those under it, then merges the ranges. An
// empty scope list gives no ranges, not the whole segment.
std::vector<std::pair<std::uint32_t, std::uint32_t>> scope_ranges(
    const Segment& seg, const std::vector<std::string>& scope_paths) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges;
  // First slot whose path is not below `key`, or seg.n when there is none.
  auto lower = [&](std::string_view key) {
    std::size_t lo = 0, hi = seg.n;
    while (lo < hi) {
      std::size_t mid = (lo + hi) / 2;
      if (seg.path(mid) < key)
        lo = mid + 1;
      else
        hi = mid;
    }
    return lo;
  };
  // From `from`, the end of the run of paths satisfying pred (the run is contiguous there).
  auto run_end = [&](std::size_t from, auto pred) {
    // Halving works because `pred` holds for a run starting at `from` and fails after it. If it
    // fails at `from` itself, the result is `from` and the range is empty.
    std::size_t lo = from, hi = seg.n;
    while (lo < hi) {
      std::size_t mid = (lo + hi) / 2;
      if (pred(seg.path(mid)))
        lo = mid + 1;
      else
        hi = mid;
    }
    return lo;
  };
  for (const auto& scope : scope_paths) {
    std::string stripped = strip_trailing_separators(scope);
    if (stripped.empty()) continue;
    std::string fwd = stripped, back = stripped;
    std::replace(fwd.begin(), fwd.end(), '\\', '/');
    std::replace(back.begin(), back.end(), '/', '\\');
    // A stored path may use either separator, and a scope that mixes them equals neither converted
    // form. Forms that coincide yield the same range again, which the merge absorbs.
    for (const std::string* form : {&stripped, &fwd, &back}) {
      std::size_t lo = lower(*form);
      std::size_t hi = run_end(lo, [&](std::string_view p) { return p == *form; });
      if (hi > lo) ranges.emplace_back(lo, hi);
    }
    for (const auto& prefix : index::path_prefix_variants(scope)) {
      std::size_t lo = lower(prefix);
      std::size_t hi = run_end(lo, [&](std::string_view p) { return starts_with(p, prefix); });
      if (hi > lo) ranges.emplace_back(lo, hi);
    }
  }
  std::sort(ranges.begin(), ranges.end());
  std::vector<std::pair<std::uint32_t, std::uint32_t>> merged;
  for (const auto& r : ranges) {
    // Touching ranges join too: [3, 7) and [7, 9) become [3, 9). The maximum matters for nested
    // ones: [0, 10) followed by [2, 5) must still end at 10. Without the merge, a slot in two
    // ranges would be scanned twice.
    if (!merged.empty() && r.first <= merged.back().second)
      merged.back().second = std::max(merged.back().second, r.second);
    else
      merged.push_back(r);
  }
  return merged;
}

}  // namespace zuno::search
