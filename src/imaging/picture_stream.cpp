// One pass over the rows of a big picture feeds every fingerprint pass, the tile source and the
// thumbnail's box reduction; only reduced rows are kept.
#include "imaging/picture_stream.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <vector>

#include "core/error.hpp"
#include "core/spare_hands.hpp"
#include "imaging/convert.hpp"
#include "imaging/decode.hpp"
#include "imaging/decoders.hpp"
#include "imaging/memory_budget.hpp"

namespace zuno::imaging {

namespace {

constexpr int MAX_STRIP_ROWS = 64;  // the decoders' strips are at most this tall
constexpr std::size_t PIPE_DEPTH = 3;  // strips queued between the decoder and the lent thread

// From this size on a picture's rows are worked on a lent thread (when one is waiting) while the
// decoder goes on: such a picture can hold up the in-order window or sit alone at the end of a
// run.
constexpr long long DEFAULT_HAND_OFF_PIXELS = 4'000'000;
std::atomic<long long> hand_off_pixels_override{0};

// Strips on their way from the decoding thread to the lent thread that works them, in order.
class StripPipe {
 public:
  explicit StripPipe(IndexingRowStream& stream) : stream_(stream) {}

  // Decoder side: queues a copy of the strip, waiting while the pipe is full. A failure of the
  // lent thread stops the decoder here.
  void push(const Image& strip) {
    std::unique_lock guard(lock_);
    room_.wait(guard, [&] { return queue_.size() < PIPE_DEPTH || error_; });
    if (error_) std::rethrow_exception(error_);
    Image copy;
    if (!spare_.empty()) {
      copy = std::move(spare_.back());
      spare_.pop_back();
    }
    const std::size_t bytes = strip.row_bytes() * static_cast<std::size_t>(strip.height);
    copy.width = strip.width;
    copy.height = strip.height;
    copy.mode = strip.mode;
    copy.palette = strip.palette;
    copy.palette_has_transparency = strip.palette_has_transparency;
    copy.data.assign(strip.data.begin(), strip.data.begin() + static_cast<std::ptrdiff_t>(bytes));
    queue_.push_back(std::move(copy));
    ready_.notify_one();
  }

  // Decoder side: no more strips; returns once the lent thread has worked every queued one.
  void finish() {
    std::unique_lock guard(lock_);
    closed_ = true;
    ready_.notify_one();
    room_.wait(guard, [&] { return done_; });
  }

  std::exception_ptr error() {
    std::lock_guard guard(lock_);
    return error_;
  }

  // The lent thread's job.
  void work() {
    std::unique_lock guard(lock_);
    for (;;) {
      ready_.wait(guard, [&] { return !queue_.empty() || closed_; });
      if (queue_.empty()) break;
      Image strip = std::move(queue_.front());
      queue_.pop_front();
      const bool failed = error_ != nullptr;
      guard.unlock();
      std::exception_ptr error;
      if (!failed) {
        try {
          stream_.add_rows(strip);
        } catch (...) {
          error = std::current_exception();
        }
      }
      guard.lock();
      if (error) error_ = error;
      spare_.push_back(std::move(strip));
      room_.notify_one();
    }
    done_ = true;
    room_.notify_all();
  }

 private:
  IndexingRowStream& stream_;
  std::mutex lock_;
  std::condition_variable ready_, room_;
  std::deque<Image> queue_;
  std::vector<Image> spare_;
  std::exception_ptr error_;
  bool closed_ = false, done_ = false;
};

// Whatever way the decoding ends, the lent thread has let go of the stream before it goes away.
struct PipeGuard {
  std::shared_ptr<StripPipe>& pipe;
  ~PipeGuard() {
    if (pipe) pipe->finish();
  }
};

}  // namespace

IndexingRowStream::IndexingRowStream(int width, int height, int thumb_width, int thumb_height)
    : width_(width),
      height_(height),
      rows_(width, height),
      thumbnail_(width, height, PixelMode::RGB, thumb_width, thumb_height),
      crop_canvas_(width, height) {
  const RegionSettings& s = region_settings();
  const auto [w, h] = normalized_region_dimensions(width, height, s);
  windows_ = region_tile_windows(w, h, s);
  if (!windows_.empty() && (w != width || h != height)) {
    region_source_ = std::make_unique<StreamingResize>(width, height, PixelMode::RGB, w, h);
  }
  // The fingerprints of the picture and of the tiles cut from its own rows follow the rows down.
  blocks_.emplace_back(0, height);
  if (!region_source_) {
    for (const TileWindow& window : windows_) blocks_.emplace_back(window.y, window.height);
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
  for (BlockFeatures& block : blocks_) block.advance(rows_.rows(), rows_.rows_done());
  if (region_source_) region_source_->add_rows(*rgb);
  thumbnail_.add_rows(*rgb);
  crop_canvas_.add_rows(*rgb);
}

FeaturesWithRegions IndexingRowStream::features() {
  FeaturesWithRegions out;
  const FeatureRows rows = rows_.finish();
  out.features = blocks_[0].finish(rows);
  if (windows_.empty()) return out;
  if (region_source_) {
    out.regions = tiles_from_feature_rows(prepare_feature_rows(region_source_->finish()), windows_);
    return out;
  }
  out.regions = tiles_of_windows(
      windows_, [&](std::size_t i, const TileWindow&) { return blocks_[i + 1].finish(rows); });
  return out;
}

Image IndexingRowStream::thumbnail() { return thumbnail_.finish(); }

Image IndexingRowStream::crop_canvas() { return crop_canvas_.finish(); }

std::size_t IndexingRowStream::held_bytes(int width, int height, int thumb_width,
                                          int thumb_height) {
  const std::size_t w = static_cast<std::size_t>(width);
  const std::size_t h = static_cast<std::size_t>(height);
  std::size_t bytes = MAX_STRIP_ROWS * w * 3;                  // the RGB strip
  bytes += h * (32 + 9 + 96 * 3) + 9 * w + 16 * (w + 32);      // fingerprint rows and planes
  const RegionSettings& s = region_settings();
  const auto [rw, rh] = normalized_region_dimensions(width, height, s);
  const std::size_t blocks = 1 + (rw == width ? region_tile_windows(rw, rh, s).size() : 0);
  bytes += blocks * (32 * 32 + 9 * 8 + 96 * 96 * 3);           // their fingerprints' passes
  if (rw != width && !region_tile_windows(rw, rh, s).empty()) {
    bytes += h * static_cast<std::size_t>(rw) * 3 * 2;       // tile source, before and after
  }
  const auto [fx, fy] = thumbnail_box_factors(width, height, thumb_width, thumb_height);
  bytes += w * 6 + (w / fx + 1) * (h / fy + 1) * 3 * 2;        // thumbnail sums and reduction
  const auto [cw, ch] = crop_canvas_size(width, height);
  bytes += w * 4 + static_cast<std::size_t>(cw) * (12 + static_cast<std::size_t>(ch) * 3);  // crop canvas
  return bytes;
}

long long hand_off_min_pixels() {
  const long long forced = hand_off_pixels_override.load();
  return forced > 0 ? forced : DEFAULT_HAND_OFF_PIXELS;
}

void set_hand_off_min_pixels_for_tests(long long pixels) { hand_off_pixels_override.store(pixels); }

std::optional<StreamedIndexWork> index_work_from_rows(std::string_view bytes,
                                                      const ThumbnailSizeFn& thumbnail_size) {
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  bool (*stream_rows)(const std::uint8_t*, std::size_t, const RowSink&) = nullptr;
  switch (detect_image_format(data, bytes.size())) {
    case ImageFormat::png: stream_rows = stream_png; break;
    case ImageFormat::jpeg: stream_rows = stream_jpeg; break;
    case ImageFormat::tiff: stream_rows = stream_tiff; break;
    case ImageFormat::bmp: stream_rows = stream_bmp; break;
    default: return std::nullopt;
  }
  std::unique_ptr<IndexingRowStream> stream;
  MemoryReservation reservation;
  std::shared_ptr<StripPipe> pipe;
  PipeGuard guard{pipe};
  core::HelpRequest help;
  bool may_hand_off = false;
  RowSink sink;
  sink.begin = [&](const Image& header) {
    if (header.orientation >= 2 && header.orientation <= 8) return false;
    const auto [tw, th] = thumbnail_size(header.width, header.height);
    if (tw < 1 || th < 1 || (tw == header.width && th == header.height)) return false;
    // The decoder's strips (at most eight bytes a pixel, two of them, and four more that a big
    // picture's decoder may fill ahead), the strips in the pipe (at most four bytes a pixel) and
    // ours.
    const std::size_t w = static_cast<std::size_t>(header.width);
    const bool big = static_cast<long long>(header.width) * header.height >= hand_off_min_pixels();
    const std::size_t decoder = (big ? 6 : 2) * MAX_STRIP_ROWS * (w * 8 + 1);
    const std::size_t piped = big ? (PIPE_DEPTH + 1) * MAX_STRIP_ROWS * w * 4 : 0;
    reservation = reserve_decode_memory(
        decoder + piped + IndexingRowStream::held_bytes(header.width, header.height, tw, th),
        header.width, header.height);
    stream = std::make_unique<IndexingRowStream>(header.width, header.height, tw, th);
    may_hand_off = big;
    if (big) help.ask();
    return true;
  };
  sink.rows = [&](const Image& strip) {
    // A thread may be lent at any strip (the other workers finishing their last files): from
    // then on the strips go to it in order.
    if (may_hand_off && !pipe && core::lent_threads_waiting() > 0) {
      auto candidate = std::make_shared<StripPipe>(*stream);
      if (core::hand_off([candidate] { candidate->work(); })) {
        pipe = std::move(candidate);
        help.withdraw();
      }
    }
    if (pipe) {
      pipe->push(strip);
    } else {
      stream->add_rows(strip);
    }
  };
  const bool whole = stream_rows(data, bytes.size(), sink);
  if (pipe) {
    pipe->finish();
    if (auto error = pipe->error()) std::rethrow_exception(error);
  }
  if (!whole) return std::nullopt;
  StreamedIndexWork out;
  out.features = stream->features();
  out.thumbnail = stream->thumbnail();
  out.crop_canvas = stream->crop_canvas();
  return out;
}

}  // namespace zuno::imaging
