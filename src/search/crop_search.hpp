// Crop search: which library pictures a query is a piece of, and where in them. The crop points
// of every picture sit in memory as an inverted index (word -> points); a query votes for the
// place it would have in each picture (position and scale), the best places are aligned to the
// stored canvas and the aligned window is fingerprinted and scored like any other fingerprint.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "imaging/features.hpp"
#include "imaging/image.hpp"
#include "library/share_mappings.hpp"
#include "search/similar.hpp"

namespace zuno::search {

// A crop hit is kept only from this score on (percent), whatever the caller's minimum.
inline constexpr double CROP_MIN_SCORE = 70.0;
// Crop hits are not merged when today's best hit is a whole-image match at least this good: the
// query is then a copy of a library picture, and its answer stays as it is.
inline constexpr double CROP_COPY_SCORE = 90.0;

// The in-memory crop index of one database state. Immutable once built.
struct CropSnapshot {
  std::int64_t crop_count = 0;
  double crop_max_at = 0;
  std::int64_t image_count = 0;
  // Six bytes: the slot (up to 2^24 pictures), x (canvases are at most 256 wide) and y.
  struct Entry {
    std::uint16_t slot_low;
    std::uint8_t slot_high;
    std::uint8_t x;
    std::uint16_t y;
    std::uint32_t slot() const { return slot_low | (static_cast<std::uint32_t>(slot_high) << 16); }
  };
  static constexpr std::size_t MAX_SLOTS = std::size_t{1} << 24;
  std::vector<std::int64_t> ids;       // slot -> images id
  std::vector<std::uint16_t> widths;   // slot -> canvas size
  std::vector<std::uint16_t> heights;
  std::vector<std::uint32_t> starts;   // word -> first entry (2^20 + 1 values)
  std::vector<Entry> entries;
  std::size_t memory_bytes() const;
};

// Reads the crop table (rows whose picture row exists) into a new snapshot.
std::shared_ptr<const CropSnapshot> build_crop_snapshot(const std::string& db_path);

// The current snapshot of one database. The first call builds it; after the index changed, the
// old snapshot answers while a new one is built in the background. Thread-safe.
class CropIndexCache {
 public:
  std::shared_ptr<const CropSnapshot> get(const std::string& db_path);
  void warm_async(const std::string& db_path);
  void reset();

 private:
  std::mutex lock_;        // guards the fields below
  std::mutex build_lock_;  // held while a snapshot is built
  std::string db_path_;
  std::shared_ptr<const CropSnapshot> current_;
  bool building_ = false;
};
CropIndexCache& crop_index_cache();

// One crop hit, the box in the picture's own pixels.
struct CropHit {
  std::int64_t image_id = 0;
  double score = 0;  // 0..1, as score_row gives it
  int votes = 0;
  int x = 0, y = 0, width = 0, height = 0;
};

// Where one crop search spent its time (milliseconds), for the benchmark.
struct CropStageTimes {
  double points = 0;  // the query's points at every trial width
  double vote = 0;    // the vote for places
  double align = 0;   // reading and lining up the canvases of the best places
  double score = 0;   // fingerprinting the hits' windows (and reading their files)
  int places = 0;     // places lined up
  int reread = 0;     // hits whose file was read again
};

// The crop hits of a normalized RGB query whose whole fingerprint is `features`, best first, at
// most `max_hits`, each at least CROP_MIN_SCORE; boxes covering about the whole picture are left
// to the whole-image search.
std::vector<CropHit> find_crop_hits(const imaging::Image& query_rgb,
                                    const imaging::ImageFeatures& features,
                                    const std::string& db_path, const CropSnapshot& snapshot,
                                    int max_hits = 4, CropStageTimes* times = nullptr);

// "局部命中 25%-60%" for a box across the whole width, else
// "局部命中 横 10%-40% · 纵 25%-60%".
std::string crop_region_label(int x, int y, int width, int height, std::int64_t image_width,
                              std::int64_t image_height);

// Merges the crop hits of the query (bytes as uploaded) into `results` (today's answer, best
// first): a crop hit inside the scope that passes `min_score` replaces the image's record when it
// scores higher, or joins the list; the list is cut to `limit` again. Unchanged when the query is
// a copy (today's best is a whole-image hit of at least CROP_COPY_SCORE) or nothing is found.
// Errors of the crop search are printed to standard error and leave `results` as they are.
void merge_crop_hits(std::vector<core::Json>& results, std::string_view query_bytes,
                     const imaging::ImageFeatures& features, int limit, const std::string& db_path,
                     const std::vector<library::ShareMapping>& mappings, double min_score,
                     const ScopePaths& scope_paths);

}  // namespace zuno::search
