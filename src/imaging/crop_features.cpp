// Crop points: corners of the reduced picture (smallest eigenvalue of the local gradient
// structure) with a 4 × 4 cell word of the patch around each, and the alignment of a query to a
// canvas by grey correlation.
#include "imaging/crop_features.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <thread>
#include <cmath>
#include <numeric>

#include <csetjmp>
#include <cstdio>
#include <cstring>

#include <jpeglib.h>

#include "core/error.hpp"
#include "imaging/convert.hpp"
#include "imaging/decode.hpp"
#include "imaging/encode.hpp"
#include "imaging/jpeg_markers.hpp"
#include "imaging/resample.hpp"

namespace zuno::imaging {
namespace {

// Describes pictures by corner points with 20-bit words, so that a piece cut from a picture can be
// placed in it. On the stored side, CropCanvasBuilder shrinks rows as they arrive and
// crop_signature_from_canvas takes points and a JPEG from the canvas. On the query side,
// crop_query_scales makes such words at several widths, and refine_crop_box tunes a box by grey
// correlation. Both sides share blur5, find_corners and patch_word; a change to one of these makes
// new words differ from stored ones. Separate helpers decode a JPEG window, extract a box's
// features and measure fine detail.
constexpr int PATCH_RADIUS = 8;        // patches are 16 × 16, cut into 4 × 4 cells of 4 × 4
// A patch spans x - 8 to x + 7, so points this far from the edge keep it inside the plane.
constexpr int BORDER = PATCH_RADIUS + 1;
constexpr int NMS_RADIUS = 3;
// Corners are taken strongest first; weaker ones than this are JPEG noise on flat ground. A
// smooth picture with few strong corners is given weaker ones down to this, so that its small
// pieces still have points.
constexpr float MIN_RESPONSE = 2.0f;
constexpr int SPREAD_CELL = 64;        // points are spread over cells of this size
constexpr int CANVAS_JPEG_QUALITY = 80;
constexpr double AREA_PER_POINT = 400.0;
constexpr int MIN_POINTS = 24;
constexpr int MAX_POINTS = 320;
constexpr int MAX_QUERY_POINTS = 220;
constexpr int QUERY_THREADS = 4;

// Grey values as floats, row after row without gaps. at() checks no bounds, so callers must stay
// inside.
struct Plane {
  int w = 0, h = 0;
  std::vector<float> v;
  float at(int x, int y) const { return v[static_cast<std::size_t>(y) * w + x]; }
};

Plane grey_plane(const Image& image) {
  Plane p;
  p.w = image.width;
  p.h = image.height;
  p.v.resize(static_cast<std::size_t>(p.w) * p.h);
  if (image.mode == PixelMode::L) {
    // The bytes are read as one run, which relies on grey rows being stored without padding. Any
    // other mode is read below as RGB.
    for (std::size_t i = 0; i < p.v.size(); ++i) p.v[i] = image.data[i];
    return p;
  }
  std::vector<std::uint8_t> row(static_cast<std::size_t>(p.w));
  for (int y = 0; y < p.h; ++y) {
    rgb_row_to_grey(image.row(y), row.data(), p.w);
    for (int x = 0; x < p.w; ++x) p.v[static_cast<std::size_t>(y) * p.w + x] = row[x];
  }
  return p;
}

// Binomial 1 4 6 4 1 both ways, edges repeated.
Plane blur5(const Plane& in) {
  // The kernel is applied along rows into tmp and then along columns into out, ten taps per pixel
  // rather than 25. The weights add up to 16, so a flat area keeps its value.
  Plane tmp = in, out = in;
  const int w = in.w, h = in.h;
  auto clampi = [](int v, int hi) { return std::clamp(v, 0, hi); };
  for (int y = 0; y < h; ++y) {
    const float* r = &in.v[static_cast<std::size_t>(y) * w];
    float* o = &tmp.v[static_cast<std::size_t>(y) * w];
    for (int x = 0; x < w; ++x) {
      o[x] = (r[clampi(x - 2, w - 1)] + 4 * r[clampi(x - 1, w - 1)] + 6 * r[x] +
              4 * r[clampi(x + 1, w - 1)] + r[clampi(x + 2, w - 1)]) *
             (1.0f / 16);
    }
  }
  for (int y = 0; y < h; ++y) {
    const float* a = &tmp.v[static_cast<std::size_t>(clampi(y - 2, h - 1)) * w];
    const float* b = &tmp.v[static_cast<std::size_t>(clampi(y - 1, h - 1)) * w];
    const float* c = &tmp.v[static_cast<std::size_t>(y) * w];
    const float* d = &tmp.v[static_cast<std::size_t>(clampi(y + 1, h - 1)) * w];
    const float* e = &tmp.v[static_cast<std::size_t>(clampi(y + 2, h - 1)) * w];
    float* o = &out.v[static_cast<std::size_t>(y) * w];
    for (int x = 0; x < w; ++x) o[x] = (a[x] + 4 * b[x] + 6 * c[x] + 4 * d[x] + e[x]) * (1.0f / 16);
  }
  return out;
}

// Sums over a (2r+1)² box, zero outside.
void box_sum(std::vector<float>& v, int w, int h, int r) {
  std::vector<float> tmp(v.size());
  for (int y = 0; y < h; ++y) {
    const float* row = &v[static_cast<std::size_t>(y) * w];
    float* o = &tmp[static_cast<std::size_t>(y) * w];
    float acc = 0;
    // The sum is seeded with the first r values, because the loop adds row[x + r] before storing.
    // With r = 2, x = 0 holds values 0 to 2, and x = 3 adds value 5 and drops value 0, leaving 1
    // to 5.
    for (int x = 0; x < std::min(r, w); ++x) acc += row[x];
    for (int x = 0; x < w; ++x) {
      if (x + r < w) acc += row[x + r];
      if (x - r - 1 >= 0) acc -= row[x - r - 1];
      o[x] = acc;
    }
  }
  // The same sliding sum downwards, with one running total per column. It reads from tmp, so v can
  // be overwritten in place.
  std::vector<float> acc(static_cast<std::size_t>(w), 0.0f);
  for (int y = 0; y < std::min(r, h); ++y)
    for (int x = 0; x < w; ++x) acc[x] += tmp[static_cast<std::size_t>(y) * w + x];
  for (int y = 0; y < h; ++y) {
    if (y + r < h)
      for (int x = 0; x < w; ++x) acc[x] += tmp[static_cast<std::size_t>(y + r) * w + x];
    if (y - r - 1 >= 0)
      for (int x = 0; x < w; ++x) acc[x] -= tmp[static_cast<std::size_t>(y - r - 1) * w + x];
    for (int x = 0; x < w; ++x) v[static_cast<std::size_t>(y) * w + x] = acc[x];
  }
}

struct Corner {
  int x = 0, y = 0;
  float response = 0;
};

// Corners of the blurred plane, strongest first, at most `max_points`, spread over cells.
std::vector<Corner> find_corners(const Plane& b, int max_points) {
  const int w = b.w, h = b.h;
  std::vector<Corner> out;
  // Below 20 pixels on a side there are too few positions clear of the border.
  if (w < 2 * BORDER + 2 || h < 2 * BORDER + 2) return out;
  const std::size_t n = static_cast<std::size_t>(w) * h;
  std::vector<float> xx(n, 0), yy(n, 0), xy(n, 0);
  for (int y = 1; y < h - 1; ++y)
    for (int x = 1; x < w - 1; ++x) {
      const float gx = (b.at(x + 1, y) - b.at(x - 1, y)) * 0.5f;
      const float gy = (b.at(x, y + 1) - b.at(x, y - 1)) * 0.5f;
      const std::size_t i = static_cast<std::size_t>(y) * w + x;
      xx[i] = gx * gx;
      yy[i] = gy * gy;
      xy[i] = gx * gy;
    }
  box_sum(xx, w, h, 2);
  box_sum(yy, w, h, 2);
  box_sum(xy, w, h, 2);
  std::vector<float> r(n, 0);
  for (std::size_t i = 0; i < n; ++i) {
    // This is the smaller eigenvalue of the matrix [xx xy; xy yy]. A straight edge with xx = 200
    // and the rest 0 gives 100 - 100 = 0, while xx = yy = 100 with xy = 0 gives 100: only places
    // whose brightness changes in two directions count.
    const float half = (xx[i] - yy[i]) * 0.5f;
    r[i] = (xx[i] + yy[i]) * 0.5f - std::sqrt(half * half + xy[i] * xy[i]);
  }
  std::vector<Corner> found;
  for (int y = BORDER; y < h - BORDER; ++y)
    for (int x = BORDER; x < w - BORDER; ++x) {
      const float v = r[static_cast<std::size_t>(y) * w + x];
      if (v < MIN_RESPONSE) continue;
      // A corner must be the strongest response in the 7 × 7 square around it.
      bool peak = true;
      for (int dy = -NMS_RADIUS; dy <= NMS_RADIUS && peak; ++dy)
        for (int dx = -NMS_RADIUS; dx <= NMS_RADIUS; ++dx) {
          if (!dx && !dy) continue;
          const int yy2 = y + dy, xx2 = x + dx;
          if (yy2 < 0 || yy2 >= h || xx2 < 0 || xx2 >= w) continue;
          const float o = r[static_cast<std::size_t>(yy2) * w + xx2];
          // Ties go to the first in reading order.
          if (o > v || (o == v && (dy < 0 || (dy == 0 && dx < 0)))) {
            peak = false;
            break;
          }
        }
      if (peak) found.push_back({x, y, v});
    }
  // The stable sort keeps equal responses in reading order, so the same picture gives the same
  // points.
  std::stable_sort(found.begin(), found.end(),
                   [](const Corner& a, const Corner& c) { return a.response > c.response; });
  const int cells_x = (w + SPREAD_CELL - 1) / SPREAD_CELL;
  const int cells_y = (h + SPREAD_CELL - 1) / SPREAD_CELL;
  // Each cell may take about twice its even share, and at least 4. A 240 × 400 plane has 4 × 7 =
  // 28 cells; for 240 points the cap is (480 + 27) / 28 = 18. This keeps one busy area from using
  // up all the points.
  const int cap = std::max(4, (2 * max_points + cells_x * cells_y - 1) / (cells_x * cells_y));
  std::vector<int> per_cell(static_cast<std::size_t>(cells_x) * cells_y, 0);
  for (const Corner& c : found) {
    if (static_cast<int>(out.size()) >= max_points) break;
    int& k = per_cell[static_cast<std::size_t>(c.y / SPREAD_CELL) * cells_x + c.x / SPREAD_CELL];
    if (k >= cap) continue;
    ++k;
    out.push_back(c);
  }
  return out;
}

constexpr int CONTEXT_RADIUS = 16;  // the context blocks reach this far from the point

struct Word {
  // Bits 0 to 3 hold the context and bits 4 to 19 the cells; the bits above stay 0.
  std::uint32_t word = 0;
  std::uint32_t weak = 0;          // the two patch bits whose cells are closest to the patch mean
  std::uint32_t weak_context = 0;  // the context bit closest to its mean
  bool context = false;            // the context window lies inside the plane
};

// The word of the patch around (x, y): bit 4 + 4j + i is set when cell (i, j) is brighter than
// the patch; bits 0..3 when the 8 × 8 block centred 12 pixels away on each diagonal is brighter than
// the four blocks together. Where the context window leaves the plane, its bits are 0.
Word patch_word(const Plane& b, int x, int y) {
  float cells[16];
  for (int j = 0; j < 4; ++j)
    for (int i = 0; i < 4; ++i) {
      float s = 0;
      const int x0 = x - PATCH_RADIUS + 4 * i, y0 = y - PATCH_RADIUS + 4 * j;
      for (int dy = 0; dy < 4; ++dy)
        for (int dx = 0; dx < 4; ++dx) s += b.at(x0 + dx, y0 + dy);
      // Sums are compared with the mean of the sums, so dividing by the 16 pixels of a cell is not
      // needed.
      cells[4 * j + i] = s;
    }
  const float mean = std::accumulate(cells, cells + 16, 0.0f) / 16;
  Word out;
  // Tracks the two cells with the smallest distance to the mean. These are the bits most easily
  // flipped by noise or a slight shift; for a query they are handed on as weak_bits.
  int first = -1, second = -1;
  float m1 = 1e30f, m2 = 1e30f;
  for (int k = 0; k < 16; ++k) {
    if (cells[k] > mean) out.word |= 1u << (4 + k);
    const float margin = std::fabs(cells[k] - mean);
    if (margin < m1) {
      m2 = m1;
      second = first;
      m1 = margin;
      first = k;
    } else if (margin < m2) {
      m2 = margin;
      second = k;
    }
  }
  out.weak = (1u << (4 + first)) | (1u << (4 + second));
  // The window covers x - 16 to x + 15, so x + 16 may equal the width. On this early return the
  // cell bits and `weak` are already set.
  if (x - CONTEXT_RADIUS < 0 || y - CONTEXT_RADIUS < 0 || x + CONTEXT_RADIUS > b.w ||
      y + CONTEXT_RADIUS > b.h)
    return out;
  out.context = true;
  float blocks[4];
  for (int k = 0; k < 4; ++k) {
    // Bit 0 of k selects right over left and bit 1 bottom over top, so k = 1 is the top right
    // block. It covers x + 8 to x + 15 and y - 16 to y - 9.
    const int x0 = x + ((k & 1) ? 8 : -CONTEXT_RADIUS), y0 = y + ((k & 2) ? 8 : -CONTEXT_RADIUS);
    float s = 0;
    for (int dy = 0; dy < 8; ++dy)
      for (int dx = 0; dx < 8; ++dx) s += b.at(x0 + dx, y0 + dy);
    blocks[k] = s;
  }
  const float bmean = (blocks[0] + blocks[1] + blocks[2] + blocks[3]) / 4;
  float mc = 1e30f;
  for (int k = 0; k < 4; ++k) {
    if (blocks[k] > bmean) out.word |= 1u << k;
    const float margin = std::fabs(blocks[k] - bmean);
    if (margin < mc) {
      mc = margin;
      out.weak_context = 1u << k;
    }
  }
  return out;
}

int points_for_area(int w, int h) {
  const double area = static_cast<double>(w) * h;
  // A 100 × 50 canvas would get 12 points and is raised to 24; 400 × 400 would get 400 and is cut
  // to 320.
  return std::clamp(static_cast<int>(area / AREA_PER_POINT), MIN_POINTS, MAX_POINTS);
}

Image grey_image(const Image& rgb) {
  if (rgb.mode == PixelMode::L) return rgb;
  return to_greyscale(rgb);
}

// Reduction of a grey picture to exactly w × h: box means down to about twice the target, then
// Lanczos (also when enlarging).
Image resize_grey(const Image& grey, int w, int h) {
  if (grey.width == w && grey.height == h) return grey;
  return resize_thumbnail(grey, w, h);
}

}  // namespace

std::pair<int, int> crop_canvas_size(int width, int height) {
  if (width <= 0 || height <= 0) return {0, 0};
  // The width is capped but never raised, so a small picture keeps its size unless it is too tall.
  double w = std::min(width, CROP_CANVAS_WIDTH);
  double h = static_cast<double>(height) * w / width;
  if (h > CROP_CANVAS_MAX_HEIGHT) {
    // The width must be reduced first, as the factor needs the height before it is capped.
    w = w * CROP_CANVAS_MAX_HEIGHT / h;
    h = CROP_CANVAS_MAX_HEIGHT;
  }
  return {std::max(1, static_cast<int>(std::lround(w))), std::max(1, static_cast<int>(std::lround(h)))};
}

CropCanvasBuilder::CropCanvasBuilder(int width, int height) : width_(width), height_(height) {
  std::tie(out_w_, out_h_) = crop_canvas_size(width, height);
  column_count_.assign(static_cast<std::size_t>(out_w_), 0);
  for (int x = 0; x < width; ++x) {
    // A picture column belongs to the canvas column in which its centre falls. Ten columns onto
    // four give the counts 2, 3, 2, 3. Since the mapping only moves rightwards, the counts are all
    // that add_rows needs.
    const int o = std::min(out_w_ - 1, static_cast<int>((x + 0.5) * out_w_ / width));
    ++column_count_[static_cast<std::size_t>(o)];
  }
  sums_.assign(static_cast<std::size_t>(out_w_) * 3, 0);
  if (out_w_ > 0) canvas_ = make_image(out_w_, out_h_, PixelMode::RGB);
}

void CropCanvasBuilder::flush_row() {
  // With no rows summed since the last flush, nothing is written.
  if (rows_in_sum_ > 0 && out_row_ < out_h_) {
    std::uint8_t* dst = canvas_.row(out_row_);
    for (int o = 0; o < out_w_; ++o) {
      // The number of picture pixels behind this canvas pixel. Adding half of it rounds the mean:
      // 2 columns × 3 rows with a sum of 1000 give 1003 / 6 = 167.
      const std::uint32_t n =
          static_cast<std::uint32_t>(column_count_[static_cast<std::size_t>(o)] * rows_in_sum_);
      for (int c = 0; c < 3; ++c) {
        const std::uint32_t s = sums_[static_cast<std::size_t>(o) * 3 + c];
        dst[o * 3 + c] = static_cast<std::uint8_t>(n ? (s + n / 2) / n : 0);
      }
    }
  }
  std::fill(sums_.begin(), sums_.end(), 0);
  rows_in_sum_ = 0;
}

void CropCanvasBuilder::add_rows(const Image& strip) {
  if (out_w_ <= 0) return;
  // rows_seen_ carries on across calls, so strips must arrive from top to bottom without gaps.
  // Each must be RGB and as wide as the constructor was told, because the runs below add up to
  // that width.
  for (int r = 0; r < strip.height; ++r, ++rows_seen_) {
    const int o = std::min(out_h_ - 1, static_cast<int>((rows_seen_ + 0.5) * out_h_ / height_));
    // The sums still belong to the previous canvas row, so they are written out before out_row_
    // moves on.
    if (o != out_row_) {
      flush_row();
      // Enlarging never happens (the canvas is at most the picture's size), so rows are skipped
      // only by rounding; they repeat the row above.
      for (int y = out_row_ + 1; y < o; ++y)
        std::copy(canvas_.row(out_row_), canvas_.row(out_row_) + canvas_.row_bytes(), canvas_.row(y));
      out_row_ = o;
    }
    // Each canvas column takes a run of neighbouring picture columns: a run is summed at once.
    const std::uint8_t* src = strip.row(r);
    std::uint32_t* sums = sums_.data();
    const int* runs = column_count_.data();
    for (int o = 0; o < out_w_; ++o) {
      // Local totals per run, added to the shared sums once. A 32-bit sum has room for about 16.8
      // million pixels of value 255 per canvas pixel.
      std::uint32_t s0 = 0, s1 = 0, s2 = 0;
      for (int n = runs[o]; n > 0; --n, src += 3) {
        s0 += src[0];
        s1 += src[1];
        s2 += src[2];
      }
      sums[o * 3] += s0;
      sums[o * 3 + 1] += s1;
      sums[o * 3 + 2] += s2;
    }
    ++rows_in_sum_;
  }
}

Image CropCanvasBuilder::finish() {
  if (out_w_ <= 0) return {};
  // No later row will trigger the flush of the last canvas row, so it happens here.
  flush_row();
  // If fewer rows arrived than announced, the rest of the canvas repeats the last one written.
  for (int y = out_row_ + 1; y < out_h_; ++y)
    std::copy(canvas_.row(out_row_), canvas_.row(out_row_) + canvas_.row_bytes(), canvas_.row(y));
  out_row_ = out_h_;
  // The canvas is moved out, so the builder is used up after this call.
  return std::move(canvas_);
}

Image crop_canvas_from_image(const Image& rgb) {
  CropCanvasBuilder builder(rgb.width, rgb.height);
  builder.add_rows(rgb);
  return builder.finish();
}

CropSignature crop_signature_from_canvas(const Image& canvas) {
  CropSignature sig;
  sig.width = canvas.width;
  sig.height = canvas.height;
  // A canvas this small returns its size only, with no points and no JPEG.
  if (canvas.width < CROP_CANVAS_MIN_SIDE || canvas.height < CROP_CANVAS_MIN_SIDE) return sig;
  const Plane blurred = blur5(grey_plane(canvas));
  for (const Corner& c : find_corners(blurred, points_for_area(canvas.width, canvas.height))) {
    sig.points.push_back({static_cast<std::uint16_t>(c.x), static_cast<std::uint16_t>(c.y),
                          patch_word(blurred, c.x, c.y).word});
  }
  sig.canvas_jpeg = encode_jpeg(canvas, CANVAS_JPEG_QUALITY, false);
  return sig;
}

std::string encode_crop_points(const std::vector<CropPoint>& points) {
  std::string out;
  out.reserve(points.size() * 6);
  for (const CropPoint& p : points) {
    // Six bytes per point: x, bits 16 to 23 of the word, y in two bytes, then the low 16 bits of
    // the word, low bytes first. x = 100, y = 300 and word 0x51234 become 64 05 2C 01 34 12 in
    // hex. An x above 255 is stored as 255.
    const std::uint32_t x = std::min<std::uint32_t>(p.x, 255) | ((p.word >> 16) & 0xff) << 8;
    for (std::uint32_t v : {x, std::uint32_t{p.y}, p.word & 0xffff}) {
      out.push_back(static_cast<char>(v & 0xff));
      out.push_back(static_cast<char>((v >> 8) & 0xff));
    }
  }
  return out;
}

std::vector<CropPoint> decode_crop_points(std::string_view blob) {
  // A tail shorter than six bytes is dropped.
  std::vector<CropPoint> out(blob.size() / 6);
  const auto* b = reinterpret_cast<const std::uint8_t*>(blob.data());
  for (std::size_t i = 0; i < out.size(); ++i, b += 6) {
    out[i].x = b[0];
    out[i].y = static_cast<std::uint16_t>(b[2] | (b[3] << 8));
    out[i].word = static_cast<std::uint32_t>(b[4] | (b[5] << 8) | (b[1] << 16));
  }
  return out;
}

const std::vector<int>& crop_query_widths() {
  static const std::vector<int> widths = [] {
    std::vector<int> w;
    double v = CROP_CANVAS_WIDTH;
    // Eleven widths, each 1.19 times smaller than the one before, down to about 1/5.7 of the
    // canvas width. An unknown true width between two of them is thus within about 9 % of the
    // nearer one. They run in descending order, which the work queue in crop_query_scales relies
    // on.
    for (int k = 0; k < 11; ++k, v /= 1.19) w.push_back(static_cast<int>(std::lround(v)));
    return w;
  }();
  return widths;
}

std::vector<QueryScale> crop_query_scales(const Image& rgb) {
  std::vector<QueryScale> out;
  if (rgb.width <= 0 || rgb.height <= 0) return out;
  Image grey = grey_image(rgb);
  // Every trial width is at most the canvas width: reduce once to that, then to each.
  if (grey.width > CROP_CANVAS_WIDTH) {
    const int h = std::max(1, static_cast<int>(std::lround(static_cast<double>(grey.height) *
                                                           CROP_CANVAS_WIDTH / grey.width)));
    grey = resize_grey(grey, CROP_CANVAS_WIDTH, h);
  }
  const std::vector<int>& widths = crop_query_widths();
  // Sized before the threads start: each thread writes only the entry whose index it drew, so the
  // entries need no lock.
  out.resize(widths.size());
  // The widths are worked on a few threads, the biggest first (they cost the most).
  std::atomic<std::size_t> next{0};
  std::exception_ptr failure;
  std::mutex failure_lock;
  auto work = [&] {
    // The atomic counter hands out each index once, to whichever thread is free.
    for (std::size_t k = next++; k < widths.size(); k = next++) {
      try {
        const int w = widths[k];
        const int h = static_cast<int>(std::lround(static_cast<double>(rgb.height) * w / rgb.width));
        QueryScale& scale = out[k];
        scale.width = w;
        scale.height = h;
        // The entry keeps its width and height but gets no points when the picture would be under
        // 24 rows or taller than a canvas can be.
        if (h < 2 * BORDER + 6 || h > CROP_CANVAS_MAX_HEIGHT) continue;
        const Plane blurred = blur5(grey_plane(resize_grey(grey, w, h)));
        for (const Corner& c : find_corners(blurred, MAX_QUERY_POINTS)) {
          QueryCropPoint p;
          p.x = static_cast<std::uint16_t>(c.x);
          p.y = static_cast<std::uint16_t>(c.y);
          const Word word = patch_word(blurred, c.x, c.y);
          p.word = word.word;
          p.weak_bits = word.weak;
          p.weak_context = word.weak_context;
          p.context = word.context;
          scale.points.push_back(p);
        }
      } catch (...) {
        // An exception leaving a thread function would end the program, so it is kept for the
        // caller. Only the last one survives, and the other widths are still worked on.
        std::lock_guard guard(failure_lock);
        failure = std::current_exception();
      }
    }
  };
  {
    // The calling thread works too, hence three helpers. The block ends by joining them, which
    // must happen before `failure` and `out` are read.
    std::vector<std::jthread> helpers;
    for (int t = 1; t < QUERY_THREADS; ++t) helpers.emplace_back(work);
    work();
  }
  if (failure) std::rethrow_exception(failure);
  return out;
}

namespace {

constexpr int CORRELATION_GRID = 32;  // samples per side of a compared window

// Normalized correlation of the query samples with the canvas window (x, y, w, h) sampled on the
// same grid; -2 when the window leaves the canvas.
double window_correlation(const std::vector<float>& q, int gw, int gh, const Plane& canvas,
                          double x, double y, double w, double h) {
  // The limits allow half a pixel of overhang for rounding; sample positions are clamped later.
  // The value -2 lies below any real correlation, so every window inside beats it.
  if (x < -0.5 || y < -0.5 || x + w > canvas.w + 0.5 || y + h > canvas.h + 0.5) return -2;
  double sa = 0, sb = 0, saa = 0, sbb = 0, sab = 0;
  const int n = gw * gh;
  for (int j = 0; j < gh; ++j) {
    // Samples sit at the middle of each grid step: with h = 64 and gh = 32, sample 0 is read one
    // row below y.
    const int cy = std::clamp(static_cast<int>(y + (j + 0.5) * h / gh), 0, canvas.h - 1);
    const float* row = &canvas.v[static_cast<std::size_t>(cy) * canvas.w];
    for (int i = 0; i < gw; ++i) {
      const int cx = std::clamp(static_cast<int>(x + (i + 0.5) * w / gw), 0, canvas.w - 1);
      const double va = q[static_cast<std::size_t>(j) * gw + i], vb = row[cx];
      sa += va;
      sb += vb;
      saa += va * va;
      sbb += vb * vb;
      sab += va * vb;
    }
  }
  // Removing the means and dividing by the spreads cancels overall brightness and contrast, so a
  // lighter copy still scores high. A flat window or query has no spread and scores 0, which
  // avoids a division by zero.
  const double cov = sab - sa * sb / n;
  const double da = saa - sa * sa / n, db = sbb - sb * sb / n;
  if (da <= 1e-6 || db <= 1e-6) return 0;
  return cov / std::sqrt(da * db);
}

}  // namespace

Image crop_query_grey(const Image& rgb) {
  Image grey = grey_image(rgb);
  // Twice the largest size that refine_crop_box asks for, so one reduced query can serve many
  // boxes. An 800 × 600 query becomes 128 × 96.
  const int side = 4 * CORRELATION_GRID;
  if (grey.width <= side && grey.height <= side) return grey;
  const double f = static_cast<double>(side) / std::max(grey.width, grey.height);
  return resize_grey(grey, std::max(1, static_cast<int>(std::lround(grey.width * f))),
                     std::max(1, static_cast<int>(std::lround(grey.height * f))));
}

CanvasBox refine_crop_box(const Image& query_grey, const Image& canvas, CanvasBox box,
                          double* correlation) {
  // Only the neighbourhood of the box is compared: a long page's canvas is mostly elsewhere.
  const int mx = static_cast<int>(box.width * 0.3) + 8, my = static_cast<int>(box.height * 0.3) + 8;
  // The cut-out reaches 30 % of the box plus 8 pixels beyond each side, limited to the canvas and
  // at least one pixel wide and high.
  const int x0 = std::clamp(static_cast<int>(box.x) - mx, 0, canvas.width - 1);
  const int y0 = std::clamp(static_cast<int>(box.y) - my, 0, canvas.height - 1);
  const int x1 = std::clamp(static_cast<int>(box.x + box.width) + mx, x0 + 1, canvas.width);
  const int y1 = std::clamp(static_cast<int>(box.y + box.height) + my, y0 + 1, canvas.height);
  const Plane plane = blur5(grey_plane(crop_image(canvas, x0, y0, x1 - x0, y1 - y0)));
  // From here to the end of the search, positions are relative to the cut-out; x0 and y0 are added
  // back before returning.
  box.x -= x0;
  box.y -= y0;
  // The query on the comparison grid.
  const Image& qgrey = query_grey;
  // The longer side gets 32 samples and the shorter one its share, but at least 8: a 200 × 100 box
  // uses 32 × 16, and a 100 × 800 box uses 8 × 32.
  const int aspect_w = box.width >= box.height ? CORRELATION_GRID
                                               : std::max(8, static_cast<int>(CORRELATION_GRID * box.width / box.height));
  const int aspect_h = box.height >= box.width ? CORRELATION_GRID
                                               : std::max(8, static_cast<int>(CORRELATION_GRID * box.height / box.width));
  const int gw = std::min(aspect_w, std::max(1, qgrey.width));
  const int gh = std::min(aspect_h, std::max(1, qgrey.height));
  // The query is made twice as fine as the grid and blurred, and every second pixel is taken, so a
  // sample stands for its surroundings rather than a single point.
  const Plane qplane = blur5(grey_plane(resize_grey(qgrey, gw * 2, gh * 2)));
  std::vector<float> q(static_cast<std::size_t>(gw) * gh);
  for (int j = 0; j < gh; ++j)
    for (int i = 0; i < gw; ++i) q[static_cast<std::size_t>(j) * gw + i] = qplane.at(2 * i + 1, 2 * j + 1);
  CanvasBox best = box;
  // If no window fits, the box comes back as it was given, with the correlation -2.
  double best_c = -2;
  double step_scale = 0.04;
  // For a box 192 wide the shifts step by 3, then 1, then 0.5 pixels, while the sizes step by 4 %,
  // 1.6 % and 0.64 %.
  double step_shift = std::max(1.0, box.width / 64);
  for (int round = 0; round < 3; ++round) {
    // The round searches around a fixed centre; `best` changes while the loops run.
    const CanvasBox centre = best;
    const double cx = centre.x + centre.width / 2, cy = centre.y + centre.height / 2;
    // Wide first (sizes and shifts), then ever closer around the best.
    const int sizes = round == 0 ? 2 : 1, reach = round == 0 ? 3 : round == 1 ? 2 : 1;
    for (int s = -sizes; s <= sizes; ++s) {
      const double f = 1.0 + s * step_scale;
      // Capping the size at the canvas also keeps the lower limit of the clamps below from
      // exceeding the upper one, which std::clamp requires.
      const double w = std::min<double>(centre.width * f, canvas.width);
      const double h = std::min<double>(centre.height * f, canvas.height);
      if (w < 8 || h < 8) continue;
      for (int dy = -reach; dy <= reach; ++dy)
        for (int dx = -reach; dx <= reach; ++dx) {
          // The limits are the canvas edges seen from the cut-out: a window over the edge is
          // pushed back onto the canvas. One that still leaves the cut-out is skipped.
          const double x = std::clamp(cx - w / 2 + dx * step_shift, -x0 * 1.0, canvas.width - x0 - w);
          const double y = std::clamp(cy - h / 2 + dy * step_shift, -y0 * 1.0, canvas.height - y0 - h);
          if (x < 0 || y < 0 || x + w > plane.w || y + h > plane.h) continue;
          const double c = window_correlation(q, gw, gh, plane, x, y, w, h);
          if (c > best_c) {
            best_c = c;
            best = CanvasBox{x, y, w, h};
          }
        }
    }
    step_scale /= 2.5;
    step_shift = std::max(0.5, step_shift / 3);
  }
  if (correlation) *correlation = best_c;
  best.x += x0;
  best.y += y0;
  return best;
}

ImageFeatures crop_window_features(const Image& canvas, const CanvasBox& box) {
  // The size is rounded first and the position is then limited by it, so crop_image accepts the
  // rectangle. On a canvas 240 wide, x = 200.6 with width 50.2 becomes width 50 at x = 190.
  int w = std::clamp(static_cast<int>(std::lround(box.width)), 1, canvas.width);
  int h = std::clamp(static_cast<int>(std::lround(box.height)), 1, canvas.height);
  int x = std::clamp(static_cast<int>(std::lround(box.x)), 0, canvas.width - w);
  int y = std::clamp(static_cast<int>(std::lround(box.y)), 0, canvas.height - h);
  return extract_features_from_image(crop_image(canvas, x, y, w, h));
}

namespace {

// `pub` must stay the first member: libjpeg holds a pointer to it, and window_error_exit casts
// that pointer back to the whole struct.
struct WindowErrors {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
};

// libjpeg expects this handler not to return, and its default one ends the process. The jump lands
// in whichever window function last called setjmp.
void window_error_exit(j_common_ptr cinfo) {
  std::longjmp(reinterpret_cast<WindowErrors*>(cinfo->err)->jump, 1);
}
void window_output_nothing(j_common_ptr) {}
// Damaged data past the header give grey blocks, as the whole-picture decoder gives them.
void window_emit_nothing(j_common_ptr, int) {}

// The header and the scaled size; false when the file is broken or not a plain JPEG.
bool window_header(jpeg_decompress_struct& cinfo, WindowErrors& err, const std::uint8_t* data,
                   std::size_t size, int& orientation) {
  // A jump target is valid only while the function that set it is running, so window_pixels sets
  // its own. The jump runs no destructors; objects that own memory therefore live in the caller,
  // not here.
  if (setjmp(err.jump)) return false;
  jpeg_mem_src(&cinfo, data, static_cast<unsigned long>(size));
  // Markers are kept only if asked for before the header is read; APP1 is the one that carries
  // EXIF.
  jpeg_save_markers(&cinfo, JPEG_APP0 + 1, 0xFFFF);
  jpeg_read_header(&cinfo, TRUE);
  orientation = saved_exif_orientation(cinfo);
  return true;
}

// Decodes output rows [y0, y1) of the columns [x0, x1) into `out` (RGB, x1 - x0 wide).
bool window_pixels(jpeg_decompress_struct& cinfo, WindowErrors& err, int x0, int x1, int y0, int y1,
                   std::vector<std::uint8_t>& line, std::uint8_t* out) {
  if (setjmp(err.jump)) return false;
  jpeg_start_decompress(&cinfo);
  JDIMENSION xoffset = static_cast<JDIMENSION>(x0), width = static_cast<JDIMENSION>(x1 - x0);
  // The decoder can start only at a block boundary, so it moves xoffset left and widens the width.
  // With blocks 16 pixels wide and x0 = 100, xoffset becomes 96 and `shift` skips the 4 extra
  // pixels.
  jpeg_crop_scanline(&cinfo, &xoffset, &width);
  const int shift = x0 - static_cast<int>(xoffset);
  // output_width has been changed by the crop above, so the line is sized only now.
  line.resize(static_cast<std::size_t>(cinfo.output_width) * 3);
  if (y0 > 0) jpeg_skip_scanlines(&cinfo, static_cast<JDIMENSION>(y0));
  const std::size_t out_row = static_cast<std::size_t>(x1 - x0) * 3;
  for (int y = y0; y < y1; ++y) {
    JSAMPROW row = line.data();
    if (jpeg_read_scanlines(&cinfo, &row, 1) != 1) return false;
    std::memcpy(out + static_cast<std::size_t>(y - y0) * out_row, line.data() + shift * 3, out_row);
  }
  // The rows below the window are never read, so the decoder is aborted; finishing normally would
  // need all of them.
  jpeg_abort_decompress(&cinfo);
  return true;
}

}  // namespace

std::optional<Image> decode_jpeg_window(std::string_view bytes, int picture_width,
                                        int picture_height, int x, int y, int width, int height,
                                        int min_width, int min_height) {
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  if (bytes.size() < 3 || data[0] != 0xFF || data[1] != 0xD8 || data[2] != 0xFF) return std::nullopt;
  if (width <= 0 || height <= 0 || x < 0 || y < 0 || x + width > picture_width ||
      y + height > picture_height)
    return std::nullopt;
  jpeg_decompress_struct cinfo{};
  WindowErrors err{};
  cinfo.err = jpeg_std_error(&err.pub);
  err.pub.error_exit = window_error_exit;
  err.pub.output_message = window_output_nothing;
  err.pub.emit_message = window_emit_nothing;
  jpeg_create_decompress(&cinfo);
  // Releases the decoder on every return, also after an error, since the jumps end inside the two
  // helpers and never leave this function.
  struct Destroy {
    jpeg_decompress_struct* c;
    ~Destroy() { jpeg_destroy_decompress(c); }
  } destroy{&cinfo};
  int orientation = 1;
  if (!window_header(cinfo, err, data, bytes.size(), orientation)) return std::nullopt;
  // The window is given in the caller's picture coordinates, which match the stored pixels only
  // when nothing is turned and the sizes agree.
  if (orientation != 1 || static_cast<int>(cinfo.image_width) != picture_width ||
      static_cast<int>(cinfo.image_height) != picture_height)
    return std::nullopt;
  if (!((cinfo.num_components == 3 && (cinfo.jpeg_color_space == JCS_YCbCr || cinfo.jpeg_color_space == JCS_RGB)) ||
        (cinfo.num_components == 1 && cinfo.jpeg_color_space == JCS_GRAYSCALE)))
    return std::nullopt;
  cinfo.out_color_space = JCS_RGB;
  int eighths = 8;
  // Finds the smallest scale in eighths that still gives the window the wanted size, or its own
  // size if that is smaller. For an 800 × 600 window and a minimum of 300 × 200, 2/8 gives only
  // 200 columns, so 3/8 is taken.
  for (int n = 1; n < 8; ++n) {
    if (static_cast<long long>(width) * n >= 8LL * std::min(min_width, width) &&
        static_cast<long long>(height) * n >= 8LL * std::min(min_height, height)) {
      eighths = n;
      break;
    }
  }
  cinfo.scale_num = static_cast<unsigned>(eighths);
  cinfo.scale_denom = 8;
  // The window in the scaled picture (the decoder rounds the scaled size up).
  auto scaled = [&](int v) { return static_cast<int>(static_cast<long long>(v) * eighths / 8); };
  auto scaled_up = [&](int v) { return static_cast<int>((static_cast<long long>(v) * eighths + 7) / 8); };
  const int out_w = scaled_up(picture_width), out_h = scaled_up(picture_height);
  // The start is rounded down and the end up, so the whole window is covered: at 3/8, x = 10 with
  // width 50 becomes columns 3 to 22. At least one column and one row remain.
  const int x0 = std::min(scaled(x), out_w - 1), y0 = std::min(scaled(y), out_h - 1);
  const int x1 = std::clamp(scaled_up(x + width), x0 + 1, out_w);
  const int y1 = std::clamp(scaled_up(y + height), y0 + 1, out_h);
  Image window = make_image(x1 - x0, y1 - y0, PixelMode::RGB);
  std::vector<std::uint8_t> line;
  if (!window_pixels(cinfo, err, x0, x1, y0, y1, line, window.data.data())) return std::nullopt;
  return window;
}

double crop_detail_energy(const Image& rgb, int width, int height) {
  // Each side needs 8 pixels, so that at least 4 × 4 remain to be counted without the rim.
  if (rgb.empty() || width < 8 || height < 8) return 0;
  const Plane plane = grey_plane(resize_grey(grey_image(rgb), width, height));
  const Plane blurred = blur5(plane);
  double sum = 0;
  // Averages the squared difference between the picture and its blur: fine detail scores high and
  // flat ground near 0. The two outer pixels are left out because the blur repeats edge values
  // there.
  for (int y = 2; y < plane.h - 2; ++y)
    for (int x = 2; x < plane.w - 2; ++x) {
      const double d = plane.at(x, y) - blurred.at(x, y);
      sum += d * d;
    }
  return sum / (static_cast<double>(plane.w - 4) * (plane.h - 4));
}

}  // namespace zuno::imaging
