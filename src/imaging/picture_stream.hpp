// Indexing a picture from its rows as they are decoded: the fingerprint, the tiles of a tall
// picture and the thumbnail are made in one pass over the rows, so that the whole picture (and
// its RGB copy) is never held. Every byte equals the whole-picture road.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "imaging/crop_features.hpp"
#include "imaging/features.hpp"
#include "imaging/image.hpp"
#include "imaging/regions.hpp"
#include "imaging/resample.hpp"

namespace zuno::imaging {

// The rows of one upright picture in any decoded mode, strip after strip, top to bottom.
class IndexingRowStream {
 public:
  // `thumb_width` × `thumb_height` is the thumbnail's size for this picture.
  IndexingRowStream(int width, int height, int thumb_width, int thumb_height);
  void add_rows(const Image& strip);
  // Once every row has arrived: what extract_features_and_regions gives for the whole picture,
  // and what resize_thumbnail gives for it.
  FeaturesWithRegions features();
  Image thumbnail();
  Image crop_canvas();
  // What a stream of a picture this size holds at most, in bytes.
  static std::size_t held_bytes(int width, int height, int thumb_width, int thumb_height);

 private:
  int width_ = 0, height_ = 0, rows_seen_ = 0;
  Image rgb_;  // the current strip in RGB
  FeatureRowsBuilder rows_;
  std::vector<TileWindow> windows_;
  std::vector<BlockFeatures> blocks_;  // the whole picture, then its tiles unless resized
  std::unique_ptr<StreamingResize> region_source_;  // tall pictures wider than the tile source
  StreamingThumbnail thumbnail_;
  CropCanvasBuilder crop_canvas_;
};

// The result of indexing a picture from its rows.
struct StreamedIndexWork {
  FeaturesWithRegions features;
  Image thumbnail;
  Image crop_canvas;  // crop_canvas_from_image of the picture
};

// The thumbnail size of a picture of this size.
using ThumbnailSizeFn = std::function<std::pair<int, int>(int width, int height)>;

// The indexing work of a picture straight from its rows: today upright JPEG files, upright,
// regular, non-interlaced PNG files, upright TIFF files of the common layouts and uncompressed
// BMP files, bigger than their thumbnail. Nothing when the file takes the whole-picture road
// instead (other formats; small or rotated pictures; interlaced or irregular PNG files; TIFF
// files libtiff converts itself; run-length coded BMP files; files broken before any pixel). The memory held is
// reserved from the decode budget (failure raises core::Error(resource) as for any decode).
std::optional<StreamedIndexWork> index_work_from_rows(std::string_view bytes,
                                                      const ThumbnailSizeFn& thumbnail_size);

// Pictures of at least this many pixels have their rows worked on a lent thread
// (core::lend_thread_until) while the decoder goes on, when a thread is lent at that moment.
long long hand_off_min_pixels();
// Tests: another size (0 restores the default).
void set_hand_off_min_pixels_for_tests(long long pixels);

}  // namespace zuno::imaging
