// What a crop search needs of a picture: a small canvas of it (the picture reduced to a fixed
// width), the corner points of that canvas with a 16-bit word describing the patch around each,
// and the canvas itself kept as a small JPEG so that a query can be aligned to it and the aligned
// window fingerprinted like any other picture.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "imaging/features.hpp"
#include "imaging/image.hpp"

namespace zuno::imaging {

// The canvas is the picture reduced (never enlarged) to this width.
inline constexpr int CROP_CANVAS_WIDTH = 256;
// Very long pictures are reduced further so that the canvas stays below this height.
inline constexpr int CROP_CANVAS_MAX_HEIGHT = 16384;
// Pictures narrower or lower than this get no crop points (nothing worth cutting from them).
inline constexpr int CROP_CANVAS_MIN_SIDE = 48;
// Bumped whenever the points or the canvas are made differently; rows of another version are
// made again by the next run.
inline constexpr int CROP_SIGNATURE_VERSION = 3;
// A point's word: 16 bits of the 4 × 4 cells of its 16 × 16 patch (bits 4..19) and 4 bits of the
// wider context around it (bits 0..3: the four corner blocks of a 32 × 32 window), so that the
// words of one patch with any context are neighbours.
inline constexpr int CROP_WORD_BITS = 20;
inline constexpr std::uint32_t CROP_CONTEXT_BITS = 0xf;

struct CropPoint {
  std::uint16_t x = 0;
  std::uint16_t y = 0;
  std::uint32_t word = 0;  // CROP_WORD_BITS
};

struct CropSignature {
  int width = 0;  // the canvas size
  int height = 0;
  std::vector<CropPoint> points;
  std::string canvas_jpeg;  // the canvas; empty when the picture is too small
};

// The canvas size for a picture of this size.
std::pair<int, int> crop_canvas_size(int width, int height);

// The canvas of a normalized RGB picture whose rows arrive top to bottom in strips: each canvas
// pixel is the mean of the picture pixels whose centres fall in it.
class CropCanvasBuilder {
 public:
  CropCanvasBuilder(int width, int height);
  void add_rows(const Image& rgb_strip);
  Image finish();  // RGB, crop_canvas_size of the picture

 private:
  int width_ = 0, height_ = 0, out_w_ = 0, out_h_ = 0, rows_seen_ = 0, out_row_ = 0;
  // Picture columns per canvas column (each canvas column takes the next run of them).
  std::vector<int> column_count_;
  std::vector<std::uint32_t> sums_;
  int rows_in_sum_ = 0;
  Image canvas_;
  void flush_row();
};

// The canvas of a whole normalized RGB picture.
Image crop_canvas_from_image(const Image& rgb);

// The points and the stored canvas of a canvas.
CropSignature crop_signature_from_canvas(const Image& canvas);

// Stored form of the points: 6 bytes each, little-endian: x (low byte; x < 256 on any canvas),
// the word's context bits, y, the word's low 16 bits.
std::string encode_crop_points(const std::vector<CropPoint>& points);
std::vector<CropPoint> decode_crop_points(std::string_view blob);

// A query point with the least certain bits of its word (flipping them gives the other words
// tried).
struct QueryCropPoint {
  std::uint16_t x = 0;
  std::uint16_t y = 0;
  std::uint32_t word = 0;
  std::uint32_t weak_bits = 0;   // the two least certain bits of the patch part
  std::uint32_t weak_context = 0;  // the least certain context bit
  bool context = true;  // false near the query's edge, where the context is not seen: any is tried
};

// The query reduced to one of the trial widths, with its points.
struct QueryScale {
  int width = 0;
  int height = 0;
  std::vector<QueryCropPoint> points;
};

// The trial widths: the query reduced to the width a crop of that share of a canvas would have.
const std::vector<int>& crop_query_widths();

// The points of the query at every trial width (normalized RGB query).
std::vector<QueryScale> crop_query_scales(const Image& rgb);

// A window of a canvas, in canvas pixels.
struct CanvasBox {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
};

// The grey query, reduced, that refine_crop_box compares (made once per query).
Image crop_query_grey(const Image& rgb);

// Moves and scales `box` a little to where the query (crop_query_grey) lines up best with the
// canvas (grey correlation), within the canvas; `correlation` gets the correlation there (-1..1).
CanvasBox refine_crop_box(const Image& query_grey, const Image& canvas, CanvasBox box,
                          double* correlation = nullptr);

// The fingerprint of the window of the canvas (the window is cut on whole pixels and fitted
// inside the canvas).
ImageFeatures crop_window_features(const Image& canvas, const CanvasBox& box);

// The window (x, y, width, height) of the upright picture of a JPEG file that is
// picture_width × picture_height pixels, as normalized RGB, decoded at the smallest of the
// decoder's eighth steps that keeps it at least min_width × min_height (never enlarged): only
// the rows down to the window's last and the columns around it are decoded. Nothing when the
// file is no plain JPEG of that size (another format or size, turned by EXIF, CMYK, broken
// before its pixels): the caller decodes the whole picture instead.
std::optional<Image> decode_jpeg_window(std::string_view bytes, int picture_width,
                                        int picture_height, int x, int y, int width, int height,
                                        int min_width, int min_height);

// The fine detail of a picture seen at width × height: the mean squared difference between its
// grey reduced to that size and the same blurred. A blurred copy of a picture has less of it
// than the picture, whatever its fingerprint says.
double crop_detail_energy(const Image& rgb, int width, int height);

}  // namespace zuno::imaging
