// The three fingerprints. One set of horizontal resampling passes per picture feeds all three
// (and every full-width tile of it); the bytes are those of resizing each one separately.
#include "imaging/features.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "core/error.hpp"
#include "core/json.hpp"
#include "imaging/convert.hpp"
#include "imaging/open_image.hpp"
#include "imaging/resample.hpp"

namespace zuno::imaging {

// Reduces an RGB picture to a DCT hash, a difference hash and a 64-bin colour histogram. The
// streaming path shrinks the width first: rows are taken in groups of four and stored as 32-wide
// and 9-wide grey rows and 96-wide RGB rows. A block object then shrinks the height of a chosen
// row range, possibly while rows still arrive, and passes three small pictures to the hash and
// histogram functions. Rows must be added from the top, and all of them before the builder is
// finished. The weights of both directions come from two process-wide caches guarded by mutexes.
struct VerticalAxes {
  LanczosAxis grey32;
  LanczosAxis grey8;
  LanczosAxis rgb96;
};

namespace {

constexpr int PHASH_SIZE = 32;
constexpr int DHASH_WIDTH = 9;
constexpr int DHASH_HEIGHT = 8;
constexpr int COLOR_SIZE = 96;

// Filled during static initialisation, so initialisers in other source files cannot count on it
// being ready.
const std::vector<double> DCT_32 = dct_matrix(PHASH_SIZE);

std::string phash_of_32(const std::uint8_t* pixels) {
  const double* d = DCT_32.data();
  // Only the top-left 8 × 8 block is used, so only the first 8 rows of D·P are needed. The sums
  // run in index order, as the reference matrix product accumulates them.
  double q[8][PHASH_SIZE];
  for (int i = 0; i < 8; ++i) {
    for (int j = 0; j < PHASH_SIZE; ++j) {
      double s = 0.0;
      for (int l = 0; l < PHASH_SIZE; ++l) s += d[i * PHASH_SIZE + l] * pixels[l * PHASH_SIZE + j];
      q[i][j] = s;
    }
  }
  std::vector<double> values(64);
  for (int i = 0; i < 8; ++i) {
    for (int j = 0; j < 8; ++j) {
      double s = 0.0;
      // Multiplies by the transposed matrix, reading row j of D, which completes the 8 × 8 corner
      // of D·P·Dᵀ. A flat picture of grey v gives about 32·v at position 0 and about zero
      // elsewhere.
      for (int l = 0; l < PHASH_SIZE; ++l) s += q[i][l] * d[j * PHASH_SIZE + l];
      values[i * 8 + j] = s;
    }
  }
  // The first coefficient follows overall brightness and would distort the threshold, so the
  // median is taken over the other 63. Index 31 is their exact middle, with 31 values on either
  // side.
  std::vector<double> rest(values.begin() + 1, values.end());
  std::nth_element(rest.begin(), rest.begin() + 31, rest.end());
  const double threshold = rest[31];
  std::vector<bool> bits(64);
  // The first coefficient still gets its bit. The comparison is strict, so an all-black picture,
  // whose coefficients are all 0, hashes to sixteen zeros.
  for (int i = 0; i < 64; ++i) bits[i] = values[i] > threshold;
  return bits_to_hex(bits);
}

std::string dhash_of_9x8(const std::uint8_t* pixels) {
  std::vector<bool> bits(64);
  for (int r = 0; r < DHASH_HEIGHT; ++r) {
    for (int c = 0; c < 8; ++c) {
      // Nine columns give eight neighbour comparisons per row. A bit is set where brightness rises
      // to the right; equal neighbours give 0.
      bits[r * 8 + c] = pixels[r * DHASH_WIDTH + c + 1] > pixels[r * DHASH_WIDTH + c];
    }
  }
  return bits_to_hex(bits);
}

// Shares in single precision, rounded to 6 decimals exactly as decimal rounding of the binary
// value does (ties to even).
std::vector<double> histogram_of_96(const std::uint8_t* rgb) {
  int counts[64] = {};
  const int pixels = COLOR_SIZE * COLOR_SIZE;
  for (int i = 0; i < pixels; ++i) {
    const std::uint8_t* p = rgb + 3 * i;
    // The top two bits of each channel pick one of four levels. For example (200, 100, 30) has
    // levels 3, 1 and 0 and lands in bin 3·16 + 1·4 + 0 = 52.
    ++counts[(p[0] >> 6) * 16 + (p[1] >> 6) * 4 + (p[2] >> 6)];
  }
  std::vector<double> shares(64);
  for (int b = 0; b < 64; ++b) {
    const float share = static_cast<float>(counts[b]) / static_cast<float>(pixels);
    char text[32];
    // One pixel of the 9,216 is a share of 0.0001085..., stored as 0.000109. Because of this
    // rounding the 64 shares need not add up to exactly 1.
    std::snprintf(text, sizeof text, "%.6f", static_cast<double>(share));
    shares[b] = std::strtod(text, nullptr);
  }
  return shares;
}


// Weights for shrinking one picture width to the three target widths. An axis stays empty when the
// picture already has that width, so users must compare widths before touching it.
struct HorizontalAxes {
  LanczosAxis grey32;
  LanczosAxis grey9;
  LanczosAxis rgb96;
};

// Counts the elements held, not the vectors' spare capacity or the structs themselves; the cache
// limit is measured in this figure.
std::size_t axis_bytes(const LanczosAxis& a) {
  return (a.first.size() + a.count.size() + a.weights.size()) * sizeof(std::int32_t) +
         (a.high.size() + a.low.size() + a.narrow.size()) * sizeof(std::int16_t) +
         a.digits.size();
}
std::size_t axes_bytes(const HorizontalAxes& a) {
  return axis_bytes(a.grey32) + axis_bytes(a.grey9) + axis_bytes(a.rgb96);
}
std::size_t axes_bytes(const VerticalAxes& a) {
  return axis_bytes(a.grey32) + axis_bytes(a.grey8) + axis_bytes(a.rgb96);
}

// The weights of the sizes seen last (pictures of a library often share their sizes), one table
// for the whole process and bounded in bytes: the weights of one size grow with it (a 6,000-wide
// photograph's take about 1 MB), and a table per thread kept them in every index worker and
// request thread for as long as the service ran. Entries are shared, so that a table that
// forgets one never takes it from a picture still using it.
template <typename Axes>
class AxesCache {
 public:
  // The limit is per cache. With one cache for widths and one for heights, the process keeps up to
  // 4 MiB.
  static constexpr std::size_t kMaxBytes = 2u << 20;

  template <typename Make>
  std::shared_ptr<const Axes> get(int size, const Make& make) {
    {
      std::lock_guard guard(lock_);
      auto it = entries_.find(size);
      if (it != entries_.end()) {
        it->second.last_use = ++clock_;
        return it->second.axes;
      }
    }
    // Computed outside the lock: two threads may make the same size at once, one copy is kept.
    std::shared_ptr<const Axes> axes = std::make_shared<const Axes>(make());
    const std::size_t bytes = axes_bytes(*axes);
    // Weights larger than the whole limit are handed out without being kept. This also guarantees
    // that the eviction loop below stops before it empties the map, since the newest entry fits on
    // its own.
    if (bytes > kMaxBytes) return axes;
    std::lock_guard guard(lock_);
    // If another thread stored this size in the meantime, its entry stays and is returned below,
    // and the copy made here is dropped. The byte total must then stay unchanged.
    auto [it, added] = entries_.try_emplace(size, Entry{axes, bytes, 0});
    it->second.last_use = ++clock_;
    if (!added) return it->second.axes;
    bytes_ += bytes;
    // Drops the least recently used entries until the total fits. The new entry carries the
    // highest stamp, so it goes last: with 1,500,000 bytes held, adding 900,000 exceeds 2,097,152
    // and the older entry is removed, leaving 900,000.
    while (bytes_ > kMaxBytes) {
      auto oldest = entries_.begin();
      for (auto e = entries_.begin(); e != entries_.end(); ++e)
        if (e->second.last_use < oldest->second.last_use) oldest = e;
      bytes_ -= oldest->second.bytes;
      entries_.erase(oldest);
    }
    return axes;
  }

  void clear() {
    std::lock_guard guard(lock_);
    entries_.clear();
    bytes_ = 0;
  }

  std::size_t bytes() {
    std::lock_guard guard(lock_);
    return bytes_;
  }

 private:
  struct Entry {
    std::shared_ptr<const Axes> axes;
    std::size_t bytes = 0;
    // Value of the cache's clock at the latest request; the smallest one is evicted first.
    std::uint64_t last_use = 0;
  };
  std::mutex lock_;
  std::map<int, Entry> entries_;
  // Sum of the sizes of the stored entries. It must change together with the map, under the same
  // lock.
  std::size_t bytes_ = 0;
  std::uint64_t clock_ = 0;
};

// Never destroyed: a worker may still fingerprint while the process exits.
AxesCache<HorizontalAxes>& horizontal_cache() {
  static auto* cache = new AxesCache<HorizontalAxes>;
  return *cache;
}
AxesCache<VerticalAxes>& vertical_cache() {
  static auto* cache = new AxesCache<VerticalAxes>;
  return *cache;
}

std::shared_ptr<const HorizontalAxes> horizontal_axes(int width) {
  return horizontal_cache().get(width, [width] {
    HorizontalAxes axes;
    // Equal widths are copied by horizontal_batch, so no weights are computed for them.
    if (width != PHASH_SIZE) axes.grey32 = lanczos_axis(width, PHASH_SIZE);
    if (width != DHASH_WIDTH) axes.grey9 = lanczos_axis(width, DHASH_WIDTH);
    if (width != COLOR_SIZE) axes.rgb96 = lanczos_axis(width, COLOR_SIZE);
    return axes;
  });
}

std::shared_ptr<const VerticalAxes> vertical_axes(int height) {
  return vertical_cache().get(height, [height] {
    // All three axes are built even when a height already matches; BlockFeatures then leaves that
    // axis unused.
    return VerticalAxes{lanczos_axis(height, PHASH_SIZE), lanczos_axis(height, DHASH_HEIGHT),
                        lanczos_axis(height, COLOR_SIZE)};
  });
}

}  // namespace

// Can run while pictures are being fingerprinted: they hold their weights through shared pointers,
// and the memory goes when the last of them finishes.
void release_fingerprint_weights() {
  horizontal_cache().clear();
  vertical_cache().clear();
}

std::size_t fingerprint_weight_bytes() {
  // The two caches are locked one after the other, so the sum may mix two moments while other
  // threads are working.
  return horizontal_cache().bytes() + vertical_cache().bytes();
}

std::string bits_to_hex(const std::vector<bool>& bits) {
  if (bits.size() != 64) {
    throw core::Error(core::ErrorKind::invalid_input, "a hash needs exactly 64 bits");
  }
  std::uint64_t value = 0;
  // Shifting left moves the first bit up to bit 63: a vector with just its first bit set gives
  // 8000000000000000.
  for (bool bit : bits) value = (value << 1) | (bit ? 1u : 0u);
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
  return text;
}

std::vector<double> dct_matrix(int size) {
  std::vector<double> m(static_cast<std::size_t>(size) * size);
  const double row0 = std::sqrt(1.0 / size);
  const double rows = std::sqrt(2.0 / size);
  for (int k = 0; k < size; ++k) {
    for (int n = 0; n < size; ++n) {
      // Row 0 has a cosine of 1 throughout and needs the smaller factor to have unit length like
      // the others. For size 32 its entries are sqrt(1/32), about 0.177.
      m[static_cast<std::size_t>(k) * size + n] =
          std::cos(M_PI / size * (n + 0.5) * k) * (k == 0 ? row0 : rows);
    }
  }
  return m;
}

// Resizes in both directions at once instead of going through the feature rows, then uses the same
// hashing step as they do.
std::string perceptual_hash(const Image& rgb) {
  const Image small = resize_lanczos(to_greyscale(rgb), PHASH_SIZE, PHASH_SIZE);
  return phash_of_32(small.data.data());
}

std::string difference_hash(const Image& rgb) {
  const Image small = resize_lanczos(to_greyscale(rgb), DHASH_WIDTH, DHASH_HEIGHT);
  return dhash_of_9x8(small.data.data());
}

std::vector<double> color_histogram(const Image& rgb) {
  // The histogram step reads three bytes per pixel, so another mode must be refused before
  // resizing.
  if (rgb.mode != PixelMode::RGB) {
    throw core::Error(core::ErrorKind::invalid_input, "colour histogram needs an RGB image");
  }
  const Image small = resize_lanczos(rgb, COLOR_SIZE, COLOR_SIZE);
  return histogram_of_96(small.data.data());
}

std::string color_json(const std::vector<double>& color) {
  core::Json array = core::Json::array();
  for (double v : color) array.push_back(v);
  return core::json_compact(array);
}

// The number of items is not checked: an empty array gives an empty vector, and callers that need
// 64 shares must verify that themselves.
std::vector<double> parse_color_json(std::string_view text) {
  const auto parsed = core::json_parse(text);
  if (!parsed || !parsed->is_array()) {
    throw core::Error(core::ErrorKind::invalid_input, "color_json is not a JSON array");
  }
  std::vector<double> out;
  out.reserve(parsed->size());
  for (const auto& item : *parsed) {
    if (!item.is_number()) {
      throw core::Error(core::ErrorKind::invalid_input, "color_json is not a JSON array");
    }
    out.push_back(item.get<double>());
  }
  return out;
}

namespace {

// One horizontal pass over up to four rows; an unchanged width copies the rows.
void horizontal_batch(const LanczosAxis& axis, int width, int out_width, int rows,
                      const std::uint8_t* const src[4], std::uint8_t* const dst[4]) {
  // This test has to come first, because the axis is empty when the width is unchanged.
  if (width == out_width) {
    for (int r = 0; r < rows; ++r) std::memcpy(dst[r], src[r], static_cast<std::size_t>(width));
  } else if (rows == 4) {
    lanczos_horizontal_rows4(axis, src, dst);
  } else {
    // The four-row kernel needs four inputs and outputs, so a shorter final group goes row by row
    // and leaves the remaining pointers unused.
    for (int r = 0; r < rows; ++r) lanczos_horizontal_row(axis, src[r], dst[r]);
  }
}

}  // namespace

// Working state of the builder: the finished rows, the weights kept alive for this width, the
// split planes of the current group and the rows waiting to complete a group.
struct FeatureRowsBuilder::Passes {
  FeatureRows rows;
  std::shared_ptr<const HorizontalAxes> axes;
  // Bytes from one plane row to the next in the buffer: the width plus the kernels' padding.
  std::size_t plane_len = 0;
  std::vector<std::uint8_t> buffer;  // four rows: grey, then red, green and blue planes
  std::vector<std::uint8_t> pending;  // up to three RGB rows waiting for a fourth
  int pending_rows = 0;
  // Rows already passed through run, not counting the pending ones; also the index of the next
  // output row.
  int rows_seen = 0;

  std::uint8_t* grey(int r) { return buffer.data() + plane_len * r; }
  // The buffer holds 16 rows: 0 to 3 grey, 4 to 7 red, 8 to 11 green, 12 to 15 blue. Green of the
  // group's third row is plane(1, 2), row 4 + 4 + 2 = 10.
  std::uint8_t* plane(int c, int r) { return buffer.data() + plane_len * (4 + 4 * c + r); }

  // Rows y0 .. y0 + n - 1 (n <= 4): four rows at a time share every weight load.
  void run(const std::uint8_t* const src[4], int y0, int n) {
    const int w = rows.width;
    std::uint8_t* g32[4];
    std::uint8_t* g9[4];
    std::uint8_t* c96[4];
    for (int r = 0; r < 4; ++r) {
      // In a short group the spare pointers repeat its last row, which keeps them inside the
      // output. With y0 = 8 and n = 2 the rows are 8, 9, 9, 9.
      const int y = y0 + std::min(r, n - 1);
      g32[r] = rows.grey32.data() + static_cast<std::size_t>(y) * PHASH_SIZE;
      g9[r] = rows.grey9.data() + static_cast<std::size_t>(y) * DHASH_WIDTH;
      c96[r] = rows.rgb96.data() + static_cast<std::size_t>(y) * COLOR_SIZE * 3;
    }
    const std::uint8_t* grey_in[4] = {grey(0), grey(1), grey(2), grey(3)};
    for (int r = 0; r < n; ++r) split_rgb_row(src[r], w, plane(0, r), plane(1, r), plane(2, r), grey(r));
    horizontal_batch(axes->grey32, w, PHASH_SIZE, n, grey_in, g32);
    horizontal_batch(axes->grey9, w, DHASH_WIDTH, n, grey_in, g9);
    // At this width there are no weights, and the source is already interleaved RGB, so the rows
    // are copied directly.
    if (w == COLOR_SIZE) {
      for (int r = 0; r < n; ++r) std::memcpy(c96[r], src[r], COLOR_SIZE * 3);
      return;
    }
    std::uint8_t out96[3][4][COLOR_SIZE];
    for (int c = 0; c < 3; ++c) {
      const std::uint8_t* in[4] = {plane(c, 0), plane(c, 1), plane(c, 2), plane(c, 3)};
      std::uint8_t* dst[4] = {out96[c][0], out96[c][1], out96[c][2], out96[c][3]};
      horizontal_batch(axes->rgb96, w, COLOR_SIZE, n, in, dst);
    }
    // The kernels work on one channel at a time; this puts the three planes back into RGB order.
    for (int r = 0; r < n; ++r) {
      std::uint8_t* out = c96[r];
      for (int x = 0; x < COLOR_SIZE; ++x) {
        out[3 * x] = out96[0][r][x];
        out[3 * x + 1] = out96[1][r][x];
        out[3 * x + 2] = out96[2][r][x];
      }
    }
  }
};

FeatureRowsBuilder::FeatureRowsBuilder(int width, int height) : passes_(std::make_unique<Passes>()) {
  if (width < 1 || height < 1) {
    throw core::Error(core::ErrorKind::invalid_input, "fingerprints need an RGB image");
  }
  Passes& p = *passes_;
  p.rows.width = width;
  p.rows.height = height;
  // The full height is allocated at once, so finished rows stay where they are while later ones
  // are written and a block can already read them.
  p.rows.grey32.resize(static_cast<std::size_t>(height) * PHASH_SIZE);
  p.rows.grey9.resize(static_cast<std::size_t>(height) * DHASH_WIDTH);
  p.rows.rgb96.resize(static_cast<std::size_t>(height) * COLOR_SIZE * 3);
  p.axes = horizontal_axes(width);
  // Planes are padded for the vector kernels.
  p.plane_len = static_cast<std::size_t>(width) + LANCZOS_ROW_PADDING;
  p.buffer.assign(p.plane_len * 16, 0);
  p.pending.resize(static_cast<std::size_t>(width) * 3 * 3);
}

// Defined here because destroying the unique_ptr needs the complete Passes type.
FeatureRowsBuilder::~FeatureRowsBuilder() = default;

void FeatureRowsBuilder::add_rows(const Image& strip) {
  Passes& p = *passes_;
  const int w = p.rows.width;
  // Waiting rows count towards the height too. The check precedes all copying, so a refused strip
  // leaves the builder as it was.
  if (strip.mode != PixelMode::RGB || strip.width != w ||
      p.rows_seen + p.pending_rows + strip.height > p.rows.height) {
    throw core::Error(core::ErrorKind::invalid_input, "fingerprints need an RGB image");
  }
  const std::size_t row_bytes = static_cast<std::size_t>(w) * 3;
  int r = 0;
  // Rows go in groups of four counted from the top, whatever the strips are.
  while (p.pending_rows > 0 && r < strip.height) {
    // Rows are saved until three wait; the next one completes the group straight from the strip.
    // With strips of 5 and then 6 rows, the first runs rows 0 to 3 and saves row 4, the second
    // saves 5 and 6, runs 4 to 7 with row 7, and leaves 8 to 10 waiting.
    if (p.pending_rows < 3) {
      std::memcpy(p.pending.data() + row_bytes * p.pending_rows++, strip.row(r++), row_bytes);
      continue;
    }
    const std::uint8_t* src[4] = {p.pending.data(), p.pending.data() + row_bytes,
                                  p.pending.data() + 2 * row_bytes, strip.row(r++)};
    p.run(src, p.rows_seen, 4);
    p.rows_seen += 4;
    p.pending_rows = 0;
  }
  for (; r + 4 <= strip.height; r += 4) {
    const std::uint8_t* src[4] = {strip.row(r), strip.row(r + 1), strip.row(r + 2), strip.row(r + 3)};
    p.run(src, p.rows_seen, 4);
    p.rows_seen += 4;
  }
  // At most three rows are left, and if there are any, the loops above have emptied the pending
  // buffer, so they fit.
  for (; r < strip.height; ++r) {
    std::memcpy(p.pending.data() + row_bytes * p.pending_rows++, strip.row(r), row_bytes);
  }
}

FeatureRows FeatureRowsBuilder::finish() {
  Passes& p = *passes_;
  if (p.pending_rows > 0) {
    const std::size_t row_bytes = static_cast<std::size_t>(p.rows.width) * 3;
    const std::uint8_t* src[4];
    // Spare slots point at the last waiting row so that no pointer is left unset; run reads just
    // the first pending_rows of them.
    for (int r = 0; r < 4; ++r) src[r] = p.pending.data() + row_bytes * std::min(r, p.pending_rows - 1);
    p.run(src, p.rows_seen, p.pending_rows);
    p.rows_seen += p.pending_rows;
    p.pending_rows = 0;
  }
  if (p.rows_seen != p.rows.height) {
    throw core::Error(core::ErrorKind::invalid_input, "the picture has rows still to come");
  }
  // Moves the rows out, so the builder and its rows() must not be used for further work
  // afterwards.
  return std::move(p.rows);
}

FeatureRows prepare_feature_rows(const Image& rgb) {
  if (rgb.mode != PixelMode::RGB || rgb.empty()) {
    throw core::Error(core::ErrorKind::invalid_input, "fingerprints need an RGB image");
  }
  // The whole picture goes in as a single strip, through the same grouping as a streamed one.
  FeatureRowsBuilder builder(rgb.width, rgb.height);
  builder.add_rows(rgb);
  return builder.finish();
}

// Can lag behind the rows added by up to three: after five rows it returns 4, as the fifth still
// waits for its group.
int FeatureRowsBuilder::rows_done() const { return passes_->rows_seen; }

const FeatureRows& FeatureRowsBuilder::rows() const { return passes_->rows; }

BlockFeatures::BlockFeatures(int y, int height) : y_(y), height_(height) {
  if (y < 0 || height < 1) {
    throw core::Error(core::ErrorKind::invalid_input, "rows outside the picture");
  }
  // The planes below keep raw pointers into these weights, so the shared pointer must live as long
  // as they do, even if the cache forgets this height.
  axes_ = vertical_axes(height);
  // A null axis marks a height that already matches, for which rows are copied instead of
  // resampled.
  planes_[0] = Plane{PHASH_SIZE, PHASH_SIZE, height == PHASH_SIZE ? nullptr : &axes_->grey32, {}, 0};
  planes_[1] = Plane{DHASH_WIDTH, DHASH_HEIGHT, height == DHASH_HEIGHT ? nullptr : &axes_->grey8, {}, 0};
  planes_[2] = Plane{COLOR_SIZE * 3, COLOR_SIZE, height == COLOR_SIZE ? nullptr : &axes_->rgb96, {}, 0};
  for (Plane& plane : planes_) plane.out.resize(plane.row_bytes * plane.out_height);
}

BlockFeatures::~BlockFeatures() = default;
// The default move is enough: the axis pointers refer to the shared weights on the heap, which do
// not move with the object.
BlockFeatures::BlockFeatures(BlockFeatures&&) noexcept = default;
BlockFeatures& BlockFeatures::operator=(BlockFeatures&&) noexcept = default;

// Needs the same picture on successive calls and a rows_ready that does not go down, because work
// resumes from the output rows already done.
void BlockFeatures::advance(const FeatureRows& rows, int rows_ready) {
  // Counts from the top of the block: for y = 100 and height 50, rows_ready = 120 gives 20, and
  // 200 is capped at 50.
  const int ready = std::min(rows_ready, y_ + height_) - y_;  // rows of the block there
  if (ready <= 0) return;
  const std::vector<std::uint8_t>* sources[3] = {&rows.grey32, &rows.grey9, &rows.rgb96};
  for (int p = 0; p < 3; ++p) {
    Plane& plane = planes_[p];
    // Starts at the block's first row, since the weights are computed for the block height alone
    // and index its rows from 0.
    const std::uint8_t* src = sources[p]->data() + static_cast<std::size_t>(y_) * plane.row_bytes;
    int end = plane.next;
    if (!plane.axis) {
      end = ready;  // the height is kept: the rows are copied as they are
      std::memcpy(plane.out.data() + plane.next * plane.row_bytes,
                  src + plane.next * plane.row_bytes, (end - plane.next) * plane.row_bytes);
    } else {
      // The output rows' inputs end further down from one row to the next, so the ready ones
      // are the first ones.
      while (end < plane.out_height && plane.axis->first[end] + plane.axis->count[end] <= ready) {
        // An output row whose inputs start at 10 and number 12 can be made once 22 block rows are
        // there.
        ++end;
      }
      lanczos_vertical_rows(*plane.axis, plane.next, end, src, plane.row_bytes, plane.row_bytes,
                            plane.out.data(), plane.row_bytes);
    }
    // Remembered so that the next call neither repeats nor skips an output row.
    plane.next = end;
  }
}

ImageFeatures BlockFeatures::finish(const FeatureRows& rows) {
  if (y_ + height_ > rows.height) {
    throw core::Error(core::ErrorKind::invalid_input, "rows outside the picture");
  }
  // Completes what earlier calls to advance left, or does all the vertical work if there were
  // none.
  advance(rows, rows.height);
  ImageFeatures features;
  features.width = rows.width;
  features.height = height_;
  features.phash = phash_of_32(planes_[0].out.data());
  features.dhash = dhash_of_9x8(planes_[1].out.data());
  features.color = histogram_of_96(planes_[2].out.data());
  return features;
}

ImageFeatures features_from_rows(const FeatureRows& rows, int y, int height) {
  return BlockFeatures(y, height).finish(rows);  // both check the rows are inside the picture
}

ImageFeatures extract_features_from_image(const Image& image) {
  // An image that is already normalized is used directly, which avoids a second copy of its
  // pixels.
  if (is_normalized(image)) return features_from_rows(prepare_feature_rows(image), 0, image.height);
  const Image rgb = normalize_image(image);
  // The height must come from the normalized picture, as turning it upright can swap the sides.
  return features_from_rows(prepare_feature_rows(rgb), 0, rgb.height);
}

ImageFeatures extract_features_from_path(const std::filesystem::path& path,
                                         bool generate_design_preview) {
  return extract_features_from_image(open_searchable_image(path, generate_design_preview));
}

}  // namespace zuno::imaging
