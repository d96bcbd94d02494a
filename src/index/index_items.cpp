// Index item preparation. The per-file work never touches the database; the pool's threads are
// detached and hold only shared state, because a file on a dead share may never finish opening.
#include "index/index_items.hpp"

#include <sys/stat.h>
#ifdef __linux__
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>

#include "core/atomic_wait.hpp"
#include "core/error.hpp"
#include "core/spare_hands.hpp"
#include "core/text.hpp"
#include "imaging/convert.hpp"
#include "imaging/decode.hpp"
#include "imaging/open_image.hpp"
#include "imaging/picture_stream.hpp"
#include "imaging/psd.hpp"
#include "imaging/regions.hpp"
#include "index/crop_index.hpp"
#include "index/path_text.hpp"
#include "index/scanner.hpp"
#include "index/thread_name.hpp"
#include "index/thumbnail_cache.hpp"
#include "library/cache_names.hpp"
#include "settings/env.hpp"

namespace zuno::index {
namespace fs = std::filesystem;

// ---- roots and queue ----

std::vector<std::string> normalize_index_roots(const IndexRootsInput& roots) {
  std::vector<std::string> texts;
  if (const auto* one = std::get_if<std::string>(&roots)) {
    texts.push_back(*one);
  } else if (const auto* many = std::get_if<std::vector<std::string>>(&roots)) {
    texts = *many;
  } else {
    for (const auto& r : std::get<std::vector<library::LibraryRoot>>(roots)) {
      if (r.enabled) texts.push_back(r.path);
    }
  }
  std::vector<std::string> out;
  for (const auto& t : texts) {
    std::string trimmed = core::trim(t);
    if (trimmed.empty()) continue;
    std::string path = pure_path_text(trimmed);
    if (std::find(out.begin(), out.end(), path) == out.end()) out.push_back(std::move(path));
  }
  return out;
}

PrioritizedItems prioritized_index_items(const std::vector<std::string>& image_paths) {
  PrioritizedItems out;
  std::vector<IndexItem> psd, ai;
  for (const auto& p : image_paths) {
    std::string ext = core::path_suffix_lower(p);
    if (ext == ".psd" || ext == ".psb") {
      psd.push_back(IndexItem{p, true, PSD_QUEUE_LABEL});
    } else if (ext == ".ai") {
      ai.push_back(IndexItem{p, true, AI_QUEUE_LABEL});
    } else {
      out.items.push_back(IndexItem{p, true, RASTER_QUEUE_LABEL});
    }
  }
  for (auto& i : psd) out.items.push_back(std::move(i));
  for (auto& i : ai) out.items.push_back(std::move(i));
  out.stats.raster = static_cast<std::int64_t>(out.items.size());
  return out;
}

// ---- shared maps ----

SharedRecordMaps::SharedRecordMaps(const ExistingRecords& records, RegionCounts counts)
    : records_(records.size()), counts_(std::move(counts)) {
  for (const auto& [path, rec] : records) records_.put(path, rec);
}

std::shared_ptr<SharedRecordMaps> SharedRecordMaps::load(Db& db,
                                                         const std::vector<std::string>& roots) {
  std::int64_t max_id = 0;
  {
    auto seq = db.prepare("SELECT seq FROM sqlite_sequence WHERE name = 'images'");
    if (seq.step()) max_id = std::clamp<std::int64_t>(seq.int64(0), 0, 4000000);
  }
  auto maps = std::make_shared<SharedRecordMaps>();
  maps->records_ = PathTable(static_cast<std::size_t>(max_id));

  // A large index is read in id ranges on a few connections at once: the pictures' rows, and
  // their crop rows, which are wide (points and a small picture, a page or more each), so that
  // looking one up per picture would read a page per picture. Rows are matched by id after.
  struct Row {
    std::string path;
    ExistingRecord rec;
  };
  struct IdRange {
    std::int64_t after = 0, upto = 0;  // ids in (after, upto]; upto 0: no upper bound
    std::vector<Row> rows;
    std::vector<std::pair<std::int64_t, bool>> crops;  // image id, current version
    std::exception_ptr error;
  };
  const std::size_t count = db.path().empty() || max_id < 20000 ? 1 : 4;
  std::vector<IdRange> ranges(count);
  for (std::size_t i = 0; i < count; ++i) {
    ranges[i].after = max_id * static_cast<std::int64_t>(i) / static_cast<std::int64_t>(count);
    ranges[i].upto = i + 1 == count ? 0 : max_id * static_cast<std::int64_t>(i + 1) / static_cast<std::int64_t>(count);
  }
  const LikeWhere where = path_range_where(roots);
  auto read_range = [&where](Db& from, IdRange& range) {
    range.rows.clear();
    range.crops.clear();
    const std::string ids = range.upto > 0 ? "id > ? AND id <= ?" : "id > ?";
    auto st = from.prepare("SELECT path, file_size, mtime_ns, width, height, id FROM images NOT INDEXED WHERE " +
                           ids + " AND " + where.sql);
    int k = 1;
    st.bind(k++, range.after);
    if (range.upto > 0) st.bind(k++, range.upto);
    for (const auto& param : where.params) st.bind(k++, param);
    while (st.step()) {
      auto text = reinterpret_cast<const char*>(sqlite3_column_text(st.handle(), 0));
      Row row{std::string(text ? text : "", static_cast<std::size_t>(sqlite3_column_bytes(st.handle(), 0))),
              ExistingRecord{st.int64(1), st.int64(2), st.int64(3), st.int64(4)}};
      row.rec.id = st.int64(5);
      row.rec.crop = 0;
      range.rows.push_back(std::move(row));
    }
    auto crops = from.prepare(std::string("SELECT image_id, version FROM image_crops WHERE ") +
                              (range.upto > 0 ? "image_id > ? AND image_id <= ?" : "image_id > ?"));
    crops.bind(1, range.after);
    if (range.upto > 0) crops.bind(2, range.upto);
    while (crops.step()) {
      range.crops.emplace_back(crops.int64(0), crops.int64(1) == imaging::CROP_SIGNATURE_VERSION);
    }
  };
  {
    std::vector<std::jthread> readers;
    for (std::size_t i = 1; i < count; ++i) {
      readers.emplace_back([&ranges, &read_range, i, path = db.path()] {
        try {
          Db other = connect_db(path);
          read_range(other, ranges[i]);
        } catch (...) {
          ranges[i].error = std::current_exception();
        }
      });
    }
    read_range(db, ranges[0]);
  }
  // A range whose connection failed is read again on this one (its failure, if any, is real).
  for (auto& range : ranges) {
    if (range.error) read_range(db, range);
  }
  std::int64_t images_total = -1;
  {
    auto total = db.prepare("SELECT COUNT(*) FROM images");
    if (total.step()) images_total = total.int64(0);
  }
  maps->counts_ = existing_region_counts_for_roots(db, roots);

  std::vector<std::pair<std::int64_t, bool>> crops;
  for (auto& range : ranges) {
    for (auto& row : range.rows) maps->records_.put(row.path, row.rec);
    crops.insert(crops.end(), range.crops.begin(), range.crops.end());
    range = IdRange{};
  }
  std::sort(crops.begin(), crops.end());
  std::size_t matched = 0;
  maps->records_.for_each_mutable([&](std::string_view, ExistingRecord& rec) {
    auto it = std::lower_bound(crops.begin(), crops.end(), std::make_pair(rec.id, false));
    if (it != crops.end() && it->first == rec.id) {
      ++matched;
      rec.crop = it->second ? 1 : 0;
    }
  });
  maps->orphan_crops_possible_ =
      matched != crops.size() || images_total != static_cast<std::int64_t>(maps->records_.size());
  return maps;
}

bool SharedRecordMaps::erased(std::string_view path) const {
  if (erased_count_.load() == 0) return false;
  std::lock_guard lock(erased_mutex_);
  return erased_.find(path) != erased_.end();
}

std::optional<ExistingRecord> SharedRecordMaps::record(const std::string& path) const {
  const ExistingRecord* found = records_.find(path);
  if (!found || erased(path)) return std::nullopt;
  // `seen` is written by the run's thread meanwhile; copy only the stored facts.
  const ExistingRecord& r = *found;
  ExistingRecord out{r.file_size, r.mtime_ns, r.width, r.height};
  out.crop = r.crop;
  return out;
}

int SharedRecordMaps::region_count(const std::string& path) const {
  auto it = counts_.find(path);
  if (it == counts_.end() || erased(path)) return 0;
  return it->second;
}

bool SharedRecordMaps::contains(const std::string& path) const {
  return records_.find(path) != nullptr && !erased(path);
}

bool SharedRecordMaps::has_crop(std::string_view path) const {
  const ExistingRecord* found = records_.find(path);
  return !found || found->crop != 0;
}

std::size_t SharedRecordMaps::size() const { return records_.size() - erased_count_.load(); }

void SharedRecordMaps::erase(const std::string& path) {
  if (records_.find(path) == nullptr) return;
  std::lock_guard lock(erased_mutex_);
  if (erased_.insert(path).second) ++erased_count_;
}

bool SharedRecordMaps::mark_seen(const std::string& path) {
  ExistingRecord* found = records_.find(path);
  if (!found || erased(path)) return false;
  found->seen = true;
  return true;
}

std::vector<std::string> SharedRecordMaps::paths() const {
  std::vector<std::string> out;
  for_each_path([&](std::string_view p) { out.emplace_back(p); });
  return out;
}

std::vector<std::string> prune_missing_paths(const SharedRecordMaps& existing,
                                             const std::set<std::string>& unreliable_roots) {
  std::vector<std::string> out;
  existing.for_each_record([&](std::string_view p, const ExistingRecord& rec) {
    if (rec.seen) return;
    for (const auto& root : unreliable_roots)
      if (path_is_under(p, root)) return;
    out.emplace_back(p);
  });
  std::sort(out.begin(), out.end());
  return out;
}

// ---- per-file work ----

FileStat stat_file(const std::string& path) {
#ifndef _WIN32
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    int err = errno;
    std::string reason = std::strerror(err);
    auto kind = (err == ENOENT || err == ENOTDIR) ? core::ErrorKind::not_found : core::ErrorKind::io;
    throw core::Error(kind, "[Errno " + std::to_string(err) + "] " + reason + ": '" + path + "'");
  }
#ifdef __APPLE__
  std::int64_t ns = static_cast<std::int64_t>(st.st_mtimespec.tv_sec) * 1000000000LL + st.st_mtimespec.tv_nsec;
#else
  std::int64_t ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
#endif
  return FileStat{static_cast<std::int64_t>(st.st_size), ns};
#else
  std::error_code ec;
  fs::path p = fs::u8path(path);
  auto size = fs::file_size(p, ec);
  if (ec) {
    bool missing = ec == std::errc::no_such_file_or_directory;
    throw core::Error(missing ? core::ErrorKind::not_found : core::ErrorKind::io,
                      ec.message() + ": '" + path + "'");
  }
  auto t = fs::last_write_time(p, ec);
  if (ec) throw core::Error(core::ErrorKind::io, ec.message() + ": '" + path + "'");
  auto sys = std::chrono::file_clock::to_sys(t);
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(sys.time_since_epoch()).count();
  return FileStat{static_cast<std::int64_t>(size), static_cast<std::int64_t>(ns)};
#endif
}

namespace {

// Read buffers go from file to file and worker to worker, so that a big picture's pages are
// faulted in once rather than for every file (which many workers at once pay for in the kernel).
// Buffers past 64 MB are let go, and at most 128 MB is kept in all.
class ReadBufferShelf {
 public:
  // The smallest buffer that holds `size` bytes, else the biggest there is.
  std::string take(std::size_t size) {
    std::lock_guard guard(lock_);
    if (shelf_.empty()) return {};
    auto pick = shelf_.end();
    for (auto it = shelf_.begin(); it != shelf_.end(); ++it) {
      if (it->capacity() >= size && (pick == shelf_.end() || by_size(*it, *pick))) pick = it;
    }
    if (pick == shelf_.end()) pick = std::max_element(shelf_.begin(), shelf_.end(), by_size);
    std::string out = std::move(*pick);
    shelf_.erase(pick);
    kept_ -= out.capacity();
    return out;
  }

  // Lets every kept buffer go (the end of a run: an idle service keeps none).
  void clear() {
    std::vector<std::string> gone;
    {
      std::lock_guard guard(lock_);
      gone.swap(shelf_);
      kept_ = 0;
    }
  }

  void give(std::string buffer) {
    if (buffer.capacity() > MAX_BUFFER) return;
    buffer.resize(buffer.capacity());  // the next read need not clear what it overwrites
    std::lock_guard guard(lock_);
    kept_ += buffer.capacity();
    shelf_.push_back(std::move(buffer));
    while (kept_ > MAX_KEPT) {  // the smallest go first
      auto smallest = std::min_element(shelf_.begin(), shelf_.end(), by_size);
      kept_ -= smallest->capacity();
      shelf_.erase(smallest);
    }
  }

 private:
  static bool by_size(const std::string& a, const std::string& b) {
    return a.capacity() < b.capacity();
  }
  static constexpr std::size_t MAX_BUFFER = std::size_t{64} << 20;
  static constexpr std::size_t MAX_KEPT = std::size_t{128} << 20;
  std::mutex lock_;
  std::vector<std::string> shelf_;
  std::size_t kept_ = 0;
};

ReadBufferShelf& read_buffers() {
  static ReadBufferShelf* shelf = new ReadBufferShelf;  // detached workers may outlive statics
  return *shelf;
}

struct BorrowedReadBuffer {
  explicit BorrowedReadBuffer(std::size_t size) : bytes(read_buffers().take(size)) {}
  ~BorrowedReadBuffer() { read_buffers().give(std::move(bytes)); }
  std::string bytes;
};

// The crop index row of a picture; a failure leaves it for the next run and never fails the
// item.
std::optional<imaging::CropSignature> crop_signature_of(const imaging::Image& canvas) {
  try {
    return imaging::crop_signature_from_canvas(canvas);
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<imaging::CropSignature> crop_signature_of_picture(const imaging::Image& picture) {
  try {
    if (imaging::is_normalized(picture)) return crop_signature_of(imaging::crop_canvas_from_image(picture));
    return crop_signature_of(imaging::crop_canvas_from_image(imaging::normalize_image(picture)));
  } catch (...) {
    return std::nullopt;
  }
}

// The crop row of an unchanged picture that lacks one. A picture that cannot be read gets an
// empty row, so that it is not opened again by every run until it changes.
imaging::CropSignature crop_backfill(const fs::path& path, bool design_preview) {
  try {
    if (auto sig = crop_signature_of_picture(imaging::open_searchable_image(path, design_preview)))
      return std::move(*sig);
  } catch (...) {
  }
  return {};
}

}  // namespace

void release_read_buffers() { read_buffers().clear(); }

PreparedItem prepare_index_item(const IndexItem& item, const SharedRecordMaps& maps) {
  PreparedItem out;
  out.path = item.path;
  out.queue_label = item.queue_label;
  try {
    FileStat st = item.stat ? *item.stat : stat_file(item.path);
    out.stat = st;
    std::string ext = core::path_suffix_lower(item.path);
    if ((ext == ".psd" || ext == ".psb") && st.size == 0) {
      out.action = ItemAction::remove;
      return out;
    }
    const fs::path path(item.path);
    std::optional<ExistingRecord> rec = maps.record(item.path);
    bool same = rec && rec->file_size == st.size && rec->mtime_ns == st.mtime_ns;
    int expected = rec ? imaging::expected_region_tile_count(rec->width, rec->height) : 0;
    int stored = maps.region_count(item.path);
    bool backfill = false;
    bool thumb_done = false;
    if (same && expected > 0 && stored < expected) {
      backfill = imaging::may_need_region_index(
          path, imaging::StoredSize{rec->width, rec->height});
    }
    const bool crop_missing = same && rec->crop == 0;
    if (same && !backfill) {
      out.action = ItemAction::skip;
      if (crop_missing) {
        out.crop = crop_backfill(path, item.design_preview);
      }
    } else if (same) {
      out.regions = imaging::extract_region_features_from_path(path, item.design_preview);
      out.action = ItemAction::regions;
      if (crop_missing) {
        out.crop = crop_backfill(path, item.design_preview);
      }
    } else if (!is_design_extension(ext) && !imaging::has_photoshop_signature(path)) {
      // A raster file is its own region source and its own thumbnail source: decode and
      // normalise it once for the fingerprint, the tiles and the thumbnail. JPEG and regular PNG
      // files are worked from their rows as they are decoded, never held whole.
      BorrowedReadBuffer buffer(static_cast<std::size_t>(std::max<std::int64_t>(st.size, 0)) + 1);
      imaging::read_image_file_into(path, buffer.bytes);
      const std::string& bytes = buffer.bytes;
      const bool photoshop = bytes.compare(0, 4, "8BPS") == 0;
      std::optional<imaging::StreamedIndexWork> streamed;
      if (!photoshop) {
        streamed = imaging::index_work_from_rows(
            bytes, [](int w, int h) { return thumbnail_size(w, h); });
      }
      imaging::FeaturesWithRegions fr;
      imaging::Image picture;
      if (streamed) {
        fr = std::move(streamed->features);
        out.crop = crop_signature_of(streamed->crop_canvas);
      } else {
        picture = photoshop ? imaging::open_searchable_image(path, item.design_preview)
                            : imaging::decode_image(bytes, path);
        if (!imaging::is_normalized(picture)) picture = imaging::normalize_image(picture);
        fr = imaging::extract_features_and_regions(picture);
        out.crop = crop_signature_of_picture(picture);
      }
      out.features = std::move(fr.features);
      if (imaging::may_need_region_index(
              path, imaging::StoredSize{out.features.width, out.features.height})) {
        out.regions = std::move(fr.regions);
      }
      out.action = ItemAction::index;
      out.thumb = streamed ? ensure_cached_thumbnail_resized(item.path, st.size, st.mtime_ns,
                                                             streamed->thumbnail)
                           : ensure_cached_thumbnail_from_image(item.path, st.size, st.mtime_ns,
                                                                picture);
      thumb_done = true;
    } else {
      {
        const imaging::Image picture = imaging::open_searchable_image(path, item.design_preview);
        out.features = imaging::extract_features_from_image(picture);
        out.crop = crop_signature_of_picture(picture);
      }
      if (imaging::may_need_region_index(
              path, imaging::StoredSize{out.features.width, out.features.height})) {
        out.regions = imaging::extract_region_features_from_path(path, item.design_preview);
      }
      out.action = ItemAction::index;
    }
    if (!thumb_done) {
      out.thumb =
          ensure_cached_thumbnail_values(item.path, st.size, st.mtime_ns, item.design_preview);
    }
    out.thumb_ok = true;
    if (is_design_extension(ext)) {
      try {
        out.preview_ok = library::cache_file_valid(library::preview_path(item.path, st.size, st.mtime_ns));
      } catch (...) {
        out.preview_ok = false;
      }
    }
  } catch (...) {
    out.error = ItemError::from_current();
  }
  return out;
}

// ---- ordered parallel preparation ----

// Lock-free hand-off: workers claim item numbers below a moving limit, and publish each result
// in its own slot. Unchanged files cost microseconds, so a mutex and a condition variable per
// item would spend more time switching threads than working. Items are kept in fixed chunks
// that never move, so that the run can append the files of folders just listed while the
// workers read the ones before.
struct PreparedItemStream::State {
  // A slot is a pointer, so that a window of tens of thousands of items costs a few hundred
  // kilobytes while it is empty; what the finished results hold is counted in `held_bytes`.
  struct Slot {
    std::unique_ptr<PreparedItem> item;
    std::int64_t bytes = 0;
    std::atomic<bool> ready{false};
  };
  // Each file's size, read once by the first worker that sees it in the window.
  struct Look {
    std::atomic<int> state{0};  // 0 not read, 1 being read, 2 read, 3 unreadable
    FileStat stat;
  };
  struct Entry {
    IndexItem item;
    Look look;
    std::atomic<bool> taken{false};  // started (or cancelled)
  };
  static constexpr std::size_t kChunkBits = 12;
  static constexpr std::size_t kChunk = std::size_t{1} << kChunkBits;
  static constexpr std::size_t kMaxChunks = std::size_t{1} << 14;  // 67 million items
  struct Chunk {
    Entry e[kChunk];
  };
  std::unique_ptr<std::atomic<Chunk*>[]> chunks;
  std::vector<std::unique_ptr<Chunk>> owned;  // appender only
  Entry& at(std::size_t i) {
    return chunks[i >> kChunkBits].load(std::memory_order_acquire)->e[i & (kChunk - 1)];
  }

  std::shared_ptr<const SharedRecordMaps> maps;
  PrepareFn prepare;
  std::size_t workers = 1;
  std::size_t window = 2;
  // Results wait in a ring of window + 1 slots: item i may start only once item i - window - 1
  // was consumed, so its slot is free.
  std::unique_ptr<Slot[]> slots;
  std::size_t ring = 1;
  Slot& slot(std::size_t i) { return slots[i % ring]; }
  std::atomic<std::size_t> available{0};  // items appended so far
  std::atomic<bool> closed{false};        // no more items will come
  std::atomic<std::uint64_t> epoch{0};    // moves on every append and close
  std::atomic<std::size_t> claim{0};      // next item number to start
  std::atomic<std::size_t> limit{0};      // items below this may be started
  std::atomic<std::size_t> wanted{0};     // how far the consumer would let the workers go
  std::atomic<bool> shutdown{false};
  std::atomic<int> busy{0};               // workers inside `prepare`
  // Bytes held by finished results not consumed yet. Past `budget` only the item the consumer
  // waits for may start, so that a run of costly results (a first index) stays a few tens of
  // megabytes whatever the window.
  std::atomic<std::int64_t> held_bytes{0};
  std::int64_t budget = 0;
  std::atomic<std::size_t> consuming{0};  // the item the consumer takes next
  std::size_t spawned = 0;                // appender only
  std::size_t next_consume = 0;           // consumer only

  void raise_limit_to(std::size_t target) {
    std::size_t cur = limit.load();
    while (target > cur && !limit.compare_exchange_weak(cur, target)) {
    }
  }
  void bump() {
    epoch.fetch_add(1);
    epoch.notify_all();
  }
};

namespace {

// The memory a finished result holds, near enough for the budget.
std::int64_t result_bytes(const PreparedItem& item) {
  auto features = [](const imaging::ImageFeatures& f) {
    return static_cast<std::int64_t>(f.phash.capacity() + f.dhash.capacity() +
                                     f.color.capacity() * sizeof(double));
  };
  std::int64_t n = static_cast<std::int64_t>(sizeof(PreparedItem) + item.path.capacity()) +
                   features(item.features);
  for (const auto& r : item.regions) n += static_cast<std::int64_t>(sizeof(r)) + features(r.features);
  if (item.crop) {
    n += static_cast<std::int64_t>(item.crop->points.capacity() * sizeof(imaging::CropPoint) +
                                   item.crop->canvas_jpeg.capacity());
  }
  if (item.error) n += static_cast<std::int64_t>(item.error->message.capacity() + item.error->type.capacity());
  return n;
}

// Reads the size of item j unless another worker has or is reading it.
void look_at(PreparedItemStream::State& s, std::size_t j) {
  auto& entry = s.at(j);
  auto& look = entry.look;
  int expected = 0;
  if (look.state.load() != 0 || !look.state.compare_exchange_strong(expected, 1)) return;
  try {
    look.stat = stat_file(entry.item.path);
    look.state.store(2);
  } catch (...) {
    look.state.store(3);  // the preparation reads it again and reports the failure
  }
}

// Of the items in [from, to) not started yet, the biggest file (the first of equals, unread
// sizes counting as none); `to` when every one has started.
std::size_t biggest_waiting(PreparedItemStream::State& s, std::size_t from, std::size_t to) {
  std::size_t pick = to;
  std::int64_t best = -1;
  for (std::size_t j = from; j < to; ++j) {
    auto& entry = s.at(j);
    if (entry.taken.load()) continue;
    const auto& look = entry.look;
    const std::int64_t size = look.state.load() == 2 ? look.stat.size : 0;
    if (size > best) {
      best = size;
      pick = j;
    }
  }
  return pick;
}

// The pool's threads yield the cores to the service's answers (a search ranks on a few threads
// for a few milliseconds while fifteen workers decode pictures): on Linux each worker lowers
// its own scheduling priority. The run's storing thread keeps its own, so it never waits behind
// the workers it drains.
void lower_worker_priority() {
#ifdef __linux__
  constexpr int kWorkerNice = 10;
  const auto tid = static_cast<id_t>(::syscall(SYS_gettid));
  const int now = ::getpriority(PRIO_PROCESS, tid);
  if (now < kWorkerNice) ::setpriority(PRIO_PROCESS, tid, kWorkerNice);
#endif
}

void pool_worker(std::shared_ptr<PreparedItemStream::State> sp) {
  name_this_thread("zuno-prep");
  lower_worker_priority();
  auto& s = *sp;
  for (;;) {
    if (s.shutdown.load()) return;
    const bool closed = s.closed.load();
    const std::size_t n = s.available.load();
    // `claim` is the first item not started.
    for (std::size_t c = s.claim.load(); c < n && s.at(c).taken.load(); c = s.claim.load()) {
      s.claim.compare_exchange_weak(c, c + 1);
    }
    std::size_t i = s.claim.load();
    if (i >= n) {
      if (closed) {
        // The queue ran dry: lend this thread to the workers still at their last files (one
        // huge picture's rows can be worked beside its decoding) until they are all done.
        core::lend_thread_until([&s] { return s.shutdown.load() || s.busy.load() == 0; });
        return;
      }
      // More files are coming (the walk goes on): help meanwhile, look again when they do.
      core::lend_thread_until(
          [&s, n] { return s.shutdown.load() || s.closed.load() || s.available.load() != n; });
      continue;
    }
    if (core::help_wanted() > 0) {
      // A huge picture being worked on now holds up the results that follow it: its rows are
      // worth more than a new file.
      core::lend_thread_until([&s] { return s.shutdown.load() || core::help_requests_open() == 0; });
      continue;
    }
    std::size_t lim = s.limit.load();
    if (i >= lim) {
      // Nothing may start before the window moves (it waits for the oldest file, often a huge
      // one): meanwhile this thread is lent, so that picture's rows can be worked beside its
      // decoding.
      core::lend_thread_until([&s, lim] { return s.shutdown.load() || s.limit.load() != lim; });
      continue;
    }
    if (s.held_bytes.load() >= s.budget) {
      // Enough finished results wait already: only the one the consumer needs may start.
      const std::size_t c = s.consuming.load();
      if (c < n && !s.at(c).taken.load()) {
        i = c;
      } else {
        core::lend_thread_until([&s, c] {
          return s.shutdown.load() || s.held_bytes.load() < s.budget || s.consuming.load() != c;
        });
        continue;
      }
    } else {
      // Of the next items that may start, the biggest file goes first: a huge picture started
      // late holds up every result after it. The size read here is handed to the preparation.
      const std::size_t look_to = std::min(lim, i + 2 * s.workers);
      for (std::size_t j = i; j < look_to; ++j) look_at(s, j);
      i = biggest_waiting(s, i, look_to);
      if (i >= look_to) continue;
    }
    auto& entry = s.at(i);
    ++s.busy;
    if (entry.taken.exchange(true)) {
      --s.busy;
      continue;
    }
    if (s.shutdown.load()) return;
    PreparedItem result;
    try {
      if (entry.look.state.load() == 2) {
        IndexItem item = entry.item;
        item.stat = entry.look.stat;
        result = s.prepare(item, *s.maps);
      } else {
        result = s.prepare(entry.item, *s.maps);
      }
    } catch (...) {
      result.path = entry.item.path;
      result.queue_label = entry.item.queue_label;
      result.error = ItemError::from_current();
    }
    if (--s.busy == 0) core::wake_lent_threads();
    if (s.shutdown.load()) return;
    auto& done = s.slot(i);
    done.bytes = result_bytes(result);
    s.held_bytes.fetch_add(done.bytes);
    done.item = std::make_unique<PreparedItem>(std::move(result));
    done.ready.store(true);
    core::wake_one_waiter(done.ready);
  }
}

}  // namespace

std::size_t ordered_window(std::size_t workers) {
  return std::max<std::size_t>(2 * workers, 65536);
}

std::int64_t held_results_budget() { return std::int64_t{48} << 20; }

PreparedItemStream::PreparedItemStream(std::shared_ptr<const SharedRecordMaps> maps, int workers,
                                       PrepareFn prepare, std::size_t window, std::int64_t budget)
    : PreparedItemStream(std::move(maps), workers, std::move(prepare), window, budget, 0) {}

PreparedItemStream::PreparedItemStream(std::vector<IndexItem> items,
                                       std::shared_ptr<const SharedRecordMaps> maps, int workers,
                                       PrepareFn prepare, std::size_t window, std::int64_t budget)
    : PreparedItemStream(std::move(maps), workers, std::move(prepare), window, budget,
                         std::max<std::size_t>(1, items.size())) {
  append(std::move(items));
  close();
}

PreparedItemStream::PreparedItemStream(std::shared_ptr<const SharedRecordMaps> maps, int workers,
                                       PrepareFn prepare, std::size_t window, std::int64_t budget,
                                       std::size_t known_total)
    : state_(std::make_shared<State>()) {
  auto& s = *state_;
  s.maps = std::move(maps);
  s.prepare = prepare ? std::move(prepare) : PrepareFn(prepare_index_item);
  s.workers = static_cast<std::size_t>(std::max(1, workers > 0 ? workers : settings::env().index_workers));
  s.chunks = std::make_unique<std::atomic<State::Chunk*>[]>(State::kMaxChunks);
  if (s.workers <= 1) return;
  s.window = std::max<std::size_t>(1, window > 0 ? window : ordered_window(s.workers));
  s.ring = s.window + 1;
  if (known_total > 0) s.ring = std::min(s.ring, known_total);
  s.slots = std::make_unique<State::Slot[]>(s.ring);
  s.wanted = s.window;
  s.budget = budget > 0 ? budget : held_results_budget();
}

PreparedItemStream::~PreparedItemStream() { abandon(); }

void PreparedItemStream::append(std::vector<IndexItem> items) {
  if (!state_ || items.empty()) return;
  auto& s = *state_;
  std::size_t n = s.available.load();
  if (n + items.size() > State::kChunk * State::kMaxChunks) {
    throw core::Error(core::ErrorKind::invalid_input, "too many files for one index run");
  }
  for (auto& item : items) {
    const std::size_t c = n >> State::kChunkBits;
    if (c >= s.owned.size()) {
      s.owned.push_back(std::make_unique<State::Chunk>());
      s.chunks[c].store(s.owned.back().get(), std::memory_order_release);
    }
    s.owned[c]->e[n & (State::kChunk - 1)].item = std::move(item);
    ++n;
  }
  s.available.store(n);
  if (s.workers > 1) {
    s.raise_limit_to(std::min(n, s.wanted.load()));
    std::size_t threads = std::min(s.workers, n);
    for (; s.spawned < threads; ++s.spawned) std::thread(pool_worker, state_).detach();
    core::wake_lent_threads();
  }
  s.bump();
}

void PreparedItemStream::close() {
  if (!state_) return;
  state_->closed.store(true);
  core::wake_lent_threads();
  state_->bump();
}

std::size_t PreparedItemStream::appended() const { return state_ ? state_->available.load() : 0; }

void PreparedItemStream::abandon() {
  if (!state_) return;
  state_->shutdown = true;
  state_->limit.fetch_add(1);  // wakes the workers waiting for the window
  core::wake_lent_threads();
  state_->bump();
  state_.reset();
}

std::optional<PreparedItem> PreparedItemStream::next() {
  if (!state_) return std::nullopt;
  auto& s = *state_;
  const std::size_t index = s.next_consume;
  // Wait for the item to be appended, or for the end.
  for (;;) {
    const std::uint64_t seen = s.epoch.load();
    if (index < s.available.load()) break;
    if (s.closed.load() && index >= s.available.load()) return std::nullopt;
    if (s.shutdown.load()) return std::nullopt;
    s.epoch.wait(seen);
  }
  ++s.next_consume;
  if (s.workers <= 1) return s.prepare(s.at(index).item, *s.maps);
  s.consuming.store(index);
  // The window reaches `window` past the item being consumed. It is widened in steps, so that
  // sleeping workers are woken once per step rather than once per item, and at once when the
  // consumer would otherwise wait.
  auto& slot = s.slot(index);
  const std::size_t want = index + 1 + s.window;
  s.wanted.store(want);
  const std::size_t target = std::min(s.available.load(), want);
  const std::size_t step = std::max<std::size_t>(1, s.workers / 2);
  const std::size_t lim = s.limit.load();
  const bool ready = slot.ready.load();
  if (target > lim && (target - lim >= step || !ready)) {
    s.raise_limit_to(target);
    core::wake_lent_threads();
  }
  if (!ready) {
    // Workers held back by the budget wait for this item's number.
    if (s.held_bytes.load() >= s.budget) core::wake_lent_threads();
    core::wait_while_equal(slot.ready, false);
  }
  PreparedItem out = std::move(*slot.item);
  slot.item.reset();
  if (s.held_bytes.fetch_sub(slot.bytes) >= s.budget) core::wake_lent_threads();
  // Free for item index + ring, which may start only after the next call widens the window.
  slot.ready.store(false);
  return out;
}

// ---- stages ----

namespace {

double clamp1(double seconds) { return seconds > 0 ? std::round(seconds * 10.0) / 10.0 : 0.0; }

void add_stage(core::Json& stages, const StageTracker& t, const char* key, const char* label,
               const std::optional<double>& start, std::int64_t done, std::int64_t total,
               const std::optional<double>& end_hint, double now) {
  if (total <= 0) {
    if (!t.scan_end) {
      stages.push_back(core::Json{{"key", key}, {"label", label}, {"state", "pending"},
                                  {"elapsed_sec", 0.0}, {"done", 0}, {"total", 0}});
    }
    return;
  }
  if (!start) {
    stages.push_back(core::Json{{"key", key}, {"label", label}, {"state", "pending"},
                                {"elapsed_sec", 0.0}, {"done", done}, {"total", total}});
    return;
  }
  bool running = t.cur == key;
  double end = running ? now : end_hint.value_or(now);
  double elapsed = clamp1(end - *start);
  core::Json entry{{"key", key},         {"label", label}, {"state", running ? "running" : "done"},
                   {"elapsed_sec", elapsed}, {"done", done},   {"total", total}};
  if (running && done > 0 && elapsed > 0) {
    double rate = static_cast<double>(done) / elapsed;
    entry["eta_sec"] = static_cast<std::int64_t>(std::nearbyint(static_cast<double>(total - done) / rate));
  }
  stages.push_back(std::move(entry));
}

}  // namespace

std::string group_thousands(std::int64_t n) {
  std::string digits = std::to_string(n < 0 ? -n : n);
  std::string out;
  int count = 0;
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) {
    if (count && count % 3 == 0) out.insert(out.begin(), ',');
    out.insert(out.begin(), *it);
    ++count;
  }
  return n < 0 ? "-" + out : out;
}

core::Json build_index_stages(const StageTracker& t, double now) {
  core::Json stages = core::Json::array();
  double scan_elapsed = clamp1(t.scan_end.value_or(now) - t.scan_start);
  stages.push_back(core::Json{{"key", "scan"},
                              {"label", "扫描素材库"},
                              {"state", t.scan_end ? "done" : "running"},
                              {"elapsed_sec", scan_elapsed},
                              {"detail", group_thousands(t.dirs.load()) + " 个文件夹 · " +
                                             group_thousands(t.imgs.load()) + " 张"}});
  add_stage(stages, t, "raster", "建普通图缩略图", t.raster_start, t.raster_done, t.raster_total,
            t.design_start, now);
  add_stage(stages, t, "design", "建 PSD/PSB/AI 预览", t.design_start, t.design_done,
            t.design_total, std::nullopt, now);
  return stages;
}

// ---- reliability and pruning ----

std::set<std::string> scan_unreliable_roots(
    const SharedRecordMaps& existing, const std::vector<std::string>& roots,
    const std::unordered_map<std::string, std::int64_t>& per_root_found,
    const std::set<std::string>& unreliable_read_roots) {
  std::set<std::string> out = unreliable_read_roots;
  for (const auto& root : roots) {
    auto it = per_root_found.find(root);
    if (it != per_root_found.end() && it->second > 0) continue;
    bool has_rows = false;
    existing.for_each_path([&](std::string_view p) {
      if (!has_rows && path_is_under(p, root)) has_rows = true;
    });
    if (has_rows) out.insert(root);
  }
  return out;
}

std::vector<std::string> prune_missing_paths(const SharedRecordMaps& existing,
                                             const std::unordered_set<std::string>& seen,
                                             const std::set<std::string>& unreliable_roots) {
  std::vector<std::string> out;
  existing.for_each_path([&](std::string_view p) {
    if (seen.count(std::string(p))) return;
    for (const auto& root : unreliable_roots)
      if (path_is_under(p, root)) return;
    out.emplace_back(p);
  });
  std::sort(out.begin(), out.end());
  return out;
}

// ---- pending thumbnails ----

std::int64_t fill_pending_thumbnails(Db& db, const StopFn& should_stop,
                                     const FillProgressFn& on_progress) {
  std::vector<std::string> paths;
  {
    auto st = db.prepare(
        "SELECT p.path FROM pending_thumbs p INNER JOIN images i ON i.path = p.path ORDER BY p.path");
    while (st.step()) paths.push_back(st.text(0));
  }
  const auto total = static_cast<std::int64_t>(paths.size());
  std::int64_t filled = 0;
  for (std::int64_t i = 1; i <= total; ++i) {
    if (should_stop && should_stop()) break;
    const std::string& path = paths[static_cast<std::size_t>(i - 1)];
    try {
      FileStat st = stat_file(path);
      ensure_cached_thumbnail_values(path, st.size, st.mtime_ns, true);
      mark_thumb_state(db, path, true);
      ++filled;
    } catch (const core::Error& e) {
      if (e.kind() == core::ErrorKind::database) throw;
    } catch (...) {
    }
    if (i % 20 == 0) {
      db.commit();
      if (on_progress) on_progress(i, total, filled);
    }
  }
  db.commit();
  if (on_progress) on_progress(total, total, filled);
  return filled;
}

// ---- texts ----

std::string preview_cache_mode() { return "bulk"; }

std::string preview_progress_suffix(std::int64_t n) { return "，已生成缩略图 " + std::to_string(n); }

std::string preview_result_summary(std::int64_t n) { return "生成缩略图 " + std::to_string(n); }

std::string priority_index_start_message(std::string_view prefix, const QueueStats& stats) {
  return std::string(prefix) + "：优先处理 JPG/PNG 等普通图片 " + std::to_string(stats.raster) +
         " 张，已有 PSD/PSB/AI 预览 " + std::to_string(stats.design_ready) + " 个，待慢慢生成预览 " +
         std::to_string(stats.design_deferred) + " 个";
}

}  // namespace zuno::index
