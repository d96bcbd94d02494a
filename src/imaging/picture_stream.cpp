// One pass over the rows of a big picture feeds every fingerprint pass, the tile source and the
// thumbnail's box reduction; only reduced rows are kept.
#include "imaging/picture_stream.hpp"

#include <algorithm>

#include "core/error.hpp"
#include "imaging/convert.hpp"
#include "imaging/decode.hpp"
#include "imaging/decoders.hpp"
#include "imaging/memory_budget.hpp"

namespace zuno::imaging {

namespace {

constexpr int MAX_STRIP_ROWS = 64;  // the decoders' strips are at most this tall

}  // namespace

IndexingRowStream::IndexingRowStream(int width, int height, int thumb_width, int thumb_height)
    : width_(width),
      height_(height),
      rows_(width, height),
      thumbnail_(width, height, PixelMode::RGB, thumb_width, thumb_height) {
  const RegionSettings& s = region_settings();
  const auto [w, h] = normalized_region_dimensions(width, height, s);
  windows_ = region_tile_windows(w, h, s);
  if (!windows_.empty() && (w != width || h != height)) {
    region_source_ = std::make_unique<StreamingResize>(width, height, PixelMode::RGB, w, h);
  }
}

void IndexingRowStream::add_rows(const Image& strip) {
  if (strip.width != width_ || rows_seen_ + strip.height > height_) {
    throw core::Error(core::ErrorKind::invalid_input, "rows do not fit the picture");
  }
  rows_seen_ += strip.height;
  const Image* rgb = &strip;
  if (strip.mode != PixelMode::RGB) {
    convert_rows_to_rgb(strip, rgb_);
    rgb = &rgb_;
  }
  rows_.add_rows(*rgb);
  if (region_source_) region_source_->add_rows(*rgb);
  thumbnail_.add_rows(*rgb);
}

FeaturesWithRegions IndexingRowStream::features() {
  FeaturesWithRegions out;
  const FeatureRows rows = rows_.finish();
  out.features = features_from_rows(rows, 0, height_);
  if (windows_.empty()) return out;
  if (region_source_) {
    out.regions = tiles_from_feature_rows(prepare_feature_rows(region_source_->finish()), windows_);
  } else {
    out.regions = tiles_from_feature_rows(rows, windows_);
  }
  return out;
}

Image IndexingRowStream::thumbnail() { return thumbnail_.finish(); }

std::size_t IndexingRowStream::held_bytes(int width, int height, int thumb_width,
                                          int thumb_height) {
  const std::size_t w = static_cast<std::size_t>(width);
  const std::size_t h = static_cast<std::size_t>(height);
  std::size_t bytes = MAX_STRIP_ROWS * w * 3;                  // the RGB strip
  bytes += h * (32 + 9 + 96 * 3) + 9 * w + 16 * (w + 32);      // fingerprint rows and planes
  const RegionSettings& s = region_settings();
  const auto [rw, rh] = normalized_region_dimensions(width, height, s);
  if (rw != width && !region_tile_windows(rw, rh, s).empty()) {
    bytes += h * static_cast<std::size_t>(rw) * 3 * 2;       // tile source, before and after
  }
  const int fx = std::max(1, width / (thumb_width * 2));
  const int fy = std::clamp(height / (thumb_height * 2), 1, 257);
  bytes += w * 6 + (w / fx + 1) * (h / fy + 1) * 3 * 2;        // thumbnail sums and reduction
  return bytes;
}

std::optional<StreamedIndexWork> index_work_from_rows(std::string_view bytes,
                                                      const ThumbnailSizeFn& thumbnail_size) {
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  const ImageFormat format = detect_image_format(data, bytes.size());
  if (format != ImageFormat::png && format != ImageFormat::jpeg) return std::nullopt;
  std::unique_ptr<IndexingRowStream> stream;
  MemoryReservation reservation;
  RowSink sink;
  sink.begin = [&](const Image& header) {
    if (header.orientation >= 2 && header.orientation <= 8) return false;
    const auto [tw, th] = thumbnail_size(header.width, header.height);
    if (tw < 1 || th < 1 || (tw == header.width && th == header.height)) return false;
    // The decoder's strips (at most eight bytes a pixel, two of them) and ours.
    const std::size_t decoder = 2 * MAX_STRIP_ROWS * (static_cast<std::size_t>(header.width) * 8 + 1);
    reservation = reserve_decode_memory(
        decoder + IndexingRowStream::held_bytes(header.width, header.height, tw, th), header.width,
        header.height);
    stream = std::make_unique<IndexingRowStream>(header.width, header.height, tw, th);
    return true;
  };
  sink.rows = [&](const Image& strip) { stream->add_rows(strip); };
  const bool whole = format == ImageFormat::png ? stream_png(data, bytes.size(), sink)
                                                : stream_jpeg(data, bytes.size(), sink);
  if (!whole) return std::nullopt;
  StreamedIndexWork out;
  out.features = stream->features();
  out.thumbnail = stream->thumbnail();
  return out;
}

}  // namespace zuno::imaging
