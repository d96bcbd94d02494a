// Building the search cache from the index, refreshing it from the rows written since, and the
// cache object that hands every search an immutable snapshot.
#include "search/search_cache.hpp"
#include "search/crop_search.hpp"

#include <sys/stat.h>

#include <algorithm>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <iostream>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "core/error.hpp"
#include "core/service_context.hpp"
#include "search/scoring.hpp"

namespace zuno::search {
namespace {

// Columns are read by position in add_image_row, so a change of order here must be made there too.
// The text ends without a WHERE clause because read_task and refresh each append their own.
constexpr const char* IMAGE_COLUMNS =
    "SELECT id, path, name, file_size, width, height, phash, dhash, color_json FROM images";
// The inner join leaves out tiles whose image row is gone, so a tile slot has image fields to
// show. Refresh spells out the same thirteen columns in the same order, because add_tile_row reads
// both results by position.
constexpr const char* TILE_COLUMNS =
    "SELECT r.id, r.image_id, r.path, r.y, r.width, r.height, r.phash, r.dhash, r.color_json, "
    "i.name, i.file_size, i.width, i.height FROM image_regions r JOIN images i ON i.id = "
    "r.image_id";
constexpr std::size_t ROWS_PER_READ_TASK = 25000;
// Limit on the refresh segments kept behind the base ones; above it refresh merges the last two
// even when their sizes alone would not call for it.
constexpr std::size_t MAX_DELTA_SEGMENTS = 8;

// Returns a view into SQLite's own buffer, which lasts only until the statement steps, resets or
// converts that column, so callers must copy or parse it at once. The text is fetched before the
// byte count because sqlite3_column_bytes then reports the length of that same UTF-8 form. NULL
// becomes an empty view.
std::string_view col_text(sqlite3_stmt* st, int col) {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, col));
  if (!p) return {};
  return {p, static_cast<std::size_t>(sqlite3_column_bytes(st, col))};
}

// Saturates instead of wrapping: a stored 3000000000 becomes 2147483647, not a negative width.
std::int32_t col_i32(sqlite3_stmt* st, int col) {
  std::int64_t v = sqlite3_column_int64(st, col);
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, INT32_MIN, INT32_MAX));
}

// Parses and normalises a stored histogram into `out`; false leaves the slot without colour.
bool read_color(std::string_view text, float* out) {
  // A list that does not yield exactly COLOR_BINS values is refused as a whole, so a partly filled
  // histogram never reaches the slot.
  double values[COLOR_BINS];
  if (parse_color_values(text, values, COLOR_BINS) != COLOR_BINS) return false;
  normalize_color(values, out);
  return true;
}

// For a whole image the slot's own size and the image size are the same columns, and the region
// fields keep their defaults. A bad histogram passes a null colour but the row still becomes a
// slot.
void add_image_row(SegmentBuilder& b, sqlite3_stmt* st) {
  SlotRow r;
  r.id = sqlite3_column_int64(st, 0);
  r.file_size = sqlite3_column_int64(st, 3);
  r.width = r.image_width = col_i32(st, 4);
  r.height = r.image_height = col_i32(st, 5);
  r.phash = hex_to_u64(col_text(st, 6));
  r.dhash = hex_to_u64(col_text(st, 7));
  alignas(32) float color[COLOR_BINS];
  bool ok = read_color(col_text(st, 8), color);
  b.add(r, ok ? color : nullptr, col_text(st, 1), col_text(st, 2));
}

// The slot's id is the image id from column 1, not the tile's own id, so a tile hit and a
// whole-image hit on the same picture can be merged by id. Width and height describe the tile,
// while name, file size and image dimensions come from the joined image row.
void add_tile_row(SegmentBuilder& b, sqlite3_stmt* st) {
  SlotRow r;
  r.id = sqlite3_column_int64(st, 1);
  r.region_y = col_i32(st, 3);
  r.width = col_i32(st, 4);
  r.height = r.region_height = col_i32(st, 5);
  r.phash = hex_to_u64(col_text(st, 6));
  r.dhash = hex_to_u64(col_text(st, 7));
  r.file_size = sqlite3_column_int64(st, 10);
  r.image_width = col_i32(st, 11);
  r.image_height = col_i32(st, 12);
  r.flags = SLOT_REGION;
  alignas(32) float color[COLOR_BINS];
  bool ok = read_color(col_text(st, 8), color);
  b.add(r, ok ? color : nullptr, col_text(st, 2), col_text(st, 9));
}

// The default has hi below lo, which split_reads takes as "no rows" and gives no tasks.
struct IdSpan {
  std::int64_t lo = 0, hi = -1;  // inclusive
};

IdSpan id_span(index::Db& db, const char* table) {
  auto st = db.prepare(std::string("SELECT MIN(id), MAX(id) FROM ") + table);
  IdSpan span;
  // MIN and MAX over an empty table still return one row, holding NULLs, so the null test is what
  // keeps the span empty.
  if (st.step() && !st.is_null(0)) {
    span.lo = st.int64(0);
    span.hi = st.int64(1);
  }
  return span;
}

struct ReadTask {
  bool tiles = false;
  std::int64_t lo = 0, hi = 0;  // [lo, hi)
};

// Cuts each table's id span into equal id ranges that together cover it without overlap. With ids
// 1 to 100000 and 100000 rows, parts is 4 and width is 99999 / 4 + 1 = 25000, giving [1, 25001),
// [25001, 50001), [50001, 75001) and [75001, 100001). Gaps in the ids make the row counts uneven
// but lose nothing.
std::vector<ReadTask> split_reads(const IdSpan& images, std::int64_t image_count,
                                  const IdSpan& tiles, std::int64_t tile_count) {
  std::vector<ReadTask> tasks;
  auto split = [&](const IdSpan& span, std::int64_t count, bool is_tiles) {
    if (span.hi < span.lo) return;
    // At least one part, so a small table is still read, and at most 64 per table, which also
    // bounds the connections a parallel build opens.
    std::int64_t parts = std::clamp<std::int64_t>(count / ROWS_PER_READ_TASK, 1, 64);
    std::int64_t width = (span.hi - span.lo) / parts + 1;
    for (std::int64_t a = span.lo; a <= span.hi; a += width)
      tasks.push_back(ReadTask{is_tiles, a, std::min(a + width, span.hi + 1)});
  };
  split(images, image_count, false);
  split(tiles, tile_count, true);
  return tasks;
}

// Works on the connection it is given, so the rows belong to whatever read transaction the caller
// has open. The tile query must say r.id because both joined tables have an id column.
std::shared_ptr<const Segment> read_task(index::Db& db, const ReadTask& t) {
  SegmentBuilder b;
  auto st = db.prepare(std::string(t.tiles ? TILE_COLUMNS : IMAGE_COLUMNS) +
                       (t.tiles ? " WHERE r.id >= ? AND r.id < ?" : " WHERE id >= ? AND id < ?"));
  st.bind(1, t.lo).bind(2, t.hi);
  while (st.step()) {
    if (t.tiles)
      add_tile_row(b, st.handle());
    else
      add_image_row(b, st.handle());
  }
  return b.finish();
}

// Null and empty segments are dropped first, so the dead list and base_segments count only the
// kept ones. Nothing has been replaced yet, hence total equals live and each dead entry is null.
std::shared_ptr<Snapshot> assemble(const std::string& path, const DbSignature& sig,
                                   std::vector<std::shared_ptr<const Segment>> segments) {
  auto snap = std::make_shared<Snapshot>();
  snap->db_path = path;
  snap->sig = sig;
  for (auto& s : segments) {
    if (!s || s->n == 0) continue;
    snap->live += s->n;
    snap->live_images += s->image_count;
    snap->segments.push_back(std::move(s));
  }
  snap->total = snap->live;
  snap->dead.assign(snap->segments.size(), nullptr);
  snap->base_segments = snap->segments.size();
  return snap;
}

// Finds the live slot of an image row id, if any.
bool find_image_slot(const Snapshot& s, std::int64_t row_id, std::uint32_t& seg,
                     std::uint32_t& slot, const std::vector<std::vector<std::uint64_t>>& dead) {
  // Searches from the newest segment back and tests the caller's working bitmaps, not those in the
  // snapshot, so slots marked earlier in the same refresh count as dead. Slot 70, for example, is
  // bit 6 of word 1.
  for (std::uint32_t g = s.segments.size(); g-- > 0;) {
    const Segment& sg = *s.segments[g];
    auto [it, end] = sg.slots_of(sg.image_slots, row_id);
    for (; it != end; ++it) {
      if (!dead[g].empty() && ((dead[g][*it >> 6] >> (*it & 63)) & 1)) continue;
      seg = g;
      slot = *it;
      return true;
    }
  }
  return false;
}

}  // namespace

// All four values come from one statement, so they describe a single committed state. COALESCE
// turns the NULL maximum of an empty table into 0, which keeps signatures comparable.
DbSignature db_signature(index::Db& db) {
  auto st = db.prepare(
      "SELECT (SELECT COUNT(*) FROM images), (SELECT COALESCE(MAX(indexed_at), 0) FROM images), "
      "(SELECT COUNT(*) FROM image_regions), "
      "(SELECT COALESCE(MAX(indexed_at), 0) FROM image_regions)");
  DbSignature sig;
  if (st.step()) {
    sig.image_count = st.int64(0);
    sig.image_max_at = st.real(1);
    sig.region_count = st.int64(2);
    sig.region_max_at = st.real(3);
  }
  return sig;
}

// Segments and bitmaps shared with another snapshot are counted in full here, so adding up the
// figures of two snapshots can count the same memory twice.
std::size_t Snapshot::memory_bytes() const {
  std::size_t bytes = sizeof(Snapshot);
  for (const auto& s : segments) bytes += s->memory_bytes();
  for (const auto& d : dead)
    if (d) bytes += d->capacity() * sizeof(std::uint64_t);
  return bytes;
}

// Takes the signature and the id ranges in one read transaction on the main connection, then lets
// pool workers read the ranges through connections of their own. If a worker sees another
// signature the attempt is thrown away and started again with a fresh one.
std::shared_ptr<const Snapshot> build_snapshot(const std::string& db_path, WorkerPool& pool) {
  index::Db main = index::connect_db(db_path);
  const std::string path = main.path().empty() ? index::resolve_db_path(db_path) : main.path();
  try {
    main.exec("CREATE INDEX IF NOT EXISTS idx_images_indexed_at ON images(indexed_at)");
  } catch (const std::exception&) {
    // Only makes the signature cheaper; searching works without it.
  }
  for (int attempt = 0; attempt < 3; ++attempt) {
    main.begin();
    DbSignature sig = db_signature(main);
    auto tasks = split_reads(id_span(main, "images"), sig.image_count,
                             id_span(main, "image_regions"), sig.region_count);
    std::vector<std::shared_ptr<const Segment>> segments(tasks.size());
    bool parallel = tasks.size() > 1 && pool.size() > 1;
    std::atomic<bool> moved{false};
    if (parallel) {
      // Each reader has its own connection and read transaction; the signature shows that all
      // of them saw the same committed state as the main one.
      pool.run(tasks.size(), [&](std::size_t i, unsigned) {
        // Once one reader has seen a different state this attempt is lost, so the remaining tasks
        // skip opening a connection.
        if (moved.load()) return;
        index::Db db = index::connect_db(path);
        db.begin();
        if (!(db_signature(db) == sig)) {
          moved.store(true);
          db.rollback();
          return;
        }
        segments[i] = read_task(db, tasks[i]);
        db.rollback();
      });
    }
    // Reading through the main connection needs no signature check, since its transaction already
    // fixed the state. It serves small indexes and single-thread pools, and also the third attempt
    // when commits keep coming: every segment is then read again, overwriting what the workers
    // left, and the flag is cleared.
    if (!parallel || (moved.load() && attempt == 2)) {
      for (std::size_t i = 0; i < tasks.size(); ++i) segments[i] = read_task(main, tasks[i]);
      moved.store(false);
    }
    main.rollback();
    if (!moved.load()) {
      auto snap = assemble(path, sig, std::move(segments));
#if defined(__GLIBC__)
      malloc_trim(0);  // the read buffers are gone; give their pages back
#endif
      return snap;
    }
  }
  throw core::Error(core::ErrorKind::internal, "search cache build did not settle");
}

// An explicit thread count is used as given. With 0 the core count is limited to 1 through 16, and
// the lower bound matters because hardware_concurrency may return 0.
SearchCache::SearchCache(unsigned threads)
    : pool_(threads ? threads : std::clamp(std::thread::hardware_concurrency(), 1u, 16u)) {}

SearchCache::~SearchCache() = default;

// The counters are loaded one by one, so a search running at the same time can show in one and not
// yet in another.
SearchCacheStats SearchCache::stats() const {
  return SearchCacheStats{builds_.load(), refreshes_.load(), probes_.load()};
}

// The two locks are taken one after the other, never nested. Closing the probe connection and
// resetting its version makes the next probe reconnect and report a change.
void SearchCache::clear() {
  {
    std::lock_guard lk(lock_);
    current_.reset();
    published_.store(nullptr);
  }
  std::lock_guard lk(probe_lock_);
  probe_db_ = index::Db();
  probe_path_.clear();
  probe_version_ = -1;
}

// Reports a change once: the new version is stored before returning, so the next call says
// unchanged. A caller that gets true and does not act on it must pass the news on, which get()
// does through missed_change_.
bool SearchCache::probe(const std::string& resolved) {
  std::lock_guard lk(probe_lock_);
  struct stat st {};
  std::uint64_t inode =
      ::stat(resolved.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_ino) : 0;
  // A file swapped for another at the same path has a new inode, while the open connection would
  // go on watching the old file. Version -1 then makes the first probe on the new connection
  // report a change.
  if (probe_path_ != resolved || !probe_db_.is_open() || inode != probe_inode_) {
    probe_db_ = index::connect_db(resolved);
    probe_path_ = resolved;
    probe_version_ = -1;
    probe_inode_ = inode;
  }
  // data_version moves only when another connection commits, so an unchanged index costs one
  // pragma; the counting signature is taken only after a change, inside the refresh's read.
  std::int64_t version = -1;
  {
    // Prepared once per connection, and reset at once so that it holds no read transaction.
    auto& q = probe_db_.cached("PRAGMA data_version");
    if (q.step()) version = q.int64(0);
    q.reset();
  }
  bool changed = version != probe_version_ || version < 0;
  probe_version_ = version;
  if (changed) ++probes_;
  return changed;
}

std::shared_ptr<const Snapshot> SearchCache::get(const std::string& db_path) {
  const std::string resolved = index::resolve_db_path(db_path);
  bool changed = probe(resolved);
  // Reads and clears the flag in one step, so a change noted by a search that did not wait is
  // picked up by one later call.
  if (missed_change_.exchange(false)) changed = true;
  std::unique_lock lk(lock_, std::try_to_lock);
  if (!lk.owns_lock()) {
    // Another search is reading the rows an index run just committed (or rebuilding after it):
    // this one ranks on the snapshot in hand rather than queue behind that read.
    std::shared_ptr<const Snapshot> now = published_.load();
    // The published snapshot serves only if it is of the same database; a search for another one,
    // or the very first, has to wait for the lock.
    if (now && now->db_path == resolved) {
      if (changed) missed_change_.store(true);
      return now;
    }
    lk.lock();
  }
  if (current_ && current_->db_path == resolved && !changed) return current_;
  std::shared_ptr<const Snapshot> next;
  if (current_ && current_->db_path == resolved) {
    try {
      next = refresh(current_, resolved);
    } catch (const std::exception& e) {
      std::cerr << "search cache refresh failed: " << e.what() << "\n";
      next = nullptr;
    }
    // Refresh hands back the very same pointer when the signature is equal, which happens when a
    // commit touched neither counts nor newest times of the two tables.
    if (next == current_) return current_;  // nothing that matters changed
    if (next) ++refreshes_;
  }
  // Reached with no snapshot, one of another database, or a refresh that failed or returned null
  // because a full read is needed.
  if (!next) {
    next = build_snapshot(resolved, pool_);
    ++builds_;
  }
  // Both references are set under lock_. current_ is read only with that lock held, while
  // published_ is atomic for searches that could not get it.
  current_ = next;
  published_.store(next);
  return next;
}

// Returns the old pointer when nothing changed, null when a full read is needed, and otherwise a
// new snapshot that shares the old segments. The old snapshot is never modified, since running
// searches may hold it: replaced slots are marked in copied bitmaps and new rows go into an added
// segment.
std::shared_ptr<const Snapshot> SearchCache::refresh(const std::shared_ptr<const Snapshot>& old,
                                                     const std::string& resolved) {
  index::Db db = index::connect_db(resolved);
  db.begin();
  DbSignature sig = db_signature(db);
  if (sig == old->sig) return old;

  SegmentBuilder fresh;
  std::vector<SlotRow> images;  // the rewritten image rows, for their tiles' image fields
  std::size_t new_rows = 0;
  {
    auto st = db.prepare(std::string(IMAGE_COLUMNS) + " WHERE indexed_at > ?");
    st.bind(1, old->sig.image_max_at);
    while (st.step()) {
      add_image_row(fresh, st.handle());
      ++new_rows;
      // Only the id and the image fields are filled in, which is all that copying an image's old
      // tiles needs.
      SlotRow r;
      r.id = sqlite3_column_int64(st.handle(), 0);
      r.file_size = sqlite3_column_int64(st.handle(), 3);
      r.image_width = col_i32(st.handle(), 4);
      r.image_height = col_i32(st.handle(), 5);
      images.push_back(r);
    }
  }
  std::unordered_set<std::int64_t> retiled;
  std::int64_t tile_rows = 0;
  {
    auto st = db.prepare(
        "SELECT r.id, r.image_id, r.path, r.y, r.width, r.height, r.phash, r.dhash, r.color_json, "
        "i.name, i.file_size, i.width, i.height, i.id IS NULL FROM image_regions r LEFT JOIN "
        "images i ON i.id = r.image_id WHERE r.indexed_at > ?");
    st.bind(1, old->sig.region_max_at);
    while (st.step()) {
      // Counted before the orphan test, because the signature's tile count also includes tiles
      // without an image row.
      ++tile_rows;
      if (sqlite3_column_int64(st.handle(), 13)) continue;  // no image row: never a slot
      add_tile_row(fresh, st.handle());
      retiled.insert(sqlite3_column_int64(st.handle(), 1));
      ++new_rows;
    }
  }
  db.rollback();
  // With 100000 live slots the limit is 26000 new rows; the constant keeps small indexes
  // refreshing too.
  if (new_rows > old->live / 4 + 1000) return nullptr;  // a full read is as cheap

  // Copy-on-write of the dead-slot bitmaps.
  std::vector<std::vector<std::uint64_t>> dead(old->segments.size());
  std::vector<char> touched(old->segments.size(), 0);
  // Sets a slot's dead bit in the working copy, creating a zeroed bitmap of one 64-bit word per 64
  // slots, rounded up, if the segment had none. The touched flag decides later which segments get
  // a new bitmap and which go on sharing the old one.
  auto mark = [&](std::uint32_t g, std::uint32_t slot) {
    if (dead[g].empty()) {
      if (old->dead[g])
        dead[g] = *old->dead[g];
      else
        dead[g].assign((old->segments[g]->n + 63) / 64, 0);
    }
    touched[g] = 1;
    dead[g][slot >> 6] |= std::uint64_t(1) << (slot & 63);
  };
  for (std::size_t g = 0; g < old->segments.size(); ++g)
    if (old->dead[g]) dead[g] = *old->dead[g];

  std::size_t dropped_images = 0;
  std::int64_t added_images = 0;
  // Points into the images vector, which is complete by now; adding to it later would leave these
  // pointers dangling.
  std::unordered_map<std::int64_t, const SlotRow*> replaced;
  // The new version of each row is already in the fresh segment. A live old slot means a rewrite,
  // so that slot is marked dead; no such slot means a new image, which must show up in the row
  // count checked below.
  for (const auto& r : images) {
    std::uint32_t g = 0, slot = 0;
    if (find_image_slot(*old, r.id, g, slot, dead)) {
      mark(g, slot);
      ++dropped_images;
      replaced.emplace(r.id, &r);
    } else {
      ++added_images;
    }
  }
  // Tiles: a retiled image loses all its old tiles; a rewritten image that kept its tiles gets
  // them again with its new image fields.
  std::int64_t dropped_tiles = 0;
  for (std::uint32_t g = 0; g < old->segments.size(); ++g) {
    const Segment& seg = *old->segments[g];
    if (seg.tile_slots_by_image.empty()) continue;
    // With a null image the old tiles are only dropped, because their successors were read from
    // the database. With an image they are copied into the fresh segment with its new fields, and
    // not counted as dropped since their rows still exist.
    auto visit = [&](std::int64_t image_id, const SlotRow* image) {
      auto [it, end] = seg.slots_of(seg.tile_slots_by_image, image_id);
      for (; it != end; ++it) {
        std::uint32_t slot = *it;
        if (!dead[g].empty() && ((dead[g][slot >> 6] >> (slot & 63)) & 1)) continue;
        mark(g, slot);
        if (image)
          fresh.add_from(seg, slot, image);
        else
          ++dropped_tiles;
      }
    };
    for (std::int64_t id : retiled) visit(id, nullptr);
    for (const auto& [id, image] : replaced)
      if (!retiled.count(id)) visit(id, image);
  }
  // Rows that vanished leave counts that do not add up: only a full read can find them.
  if (sig.image_count != old->sig.image_count + added_images) return nullptr;
  // The same check for tiles: from 1000 tiles, an image that loses 4 and gets 5 new ones must
  // leave 1001. Any other count means rows this refresh did not see.
  if (sig.region_count != old->sig.region_count - dropped_tiles + tile_rows) return nullptr;

  auto seg = fresh.finish();
  auto snap = std::make_shared<Snapshot>();
  snap->db_path = old->db_path;
  snap->sig = sig;
  snap->base_segments = old->base_segments;
  snap->segments = old->segments;
  snap->dead = old->dead;
  for (std::size_t g = 0; g < old->segments.size(); ++g)
    if (touched[g])
      snap->dead[g] = std::make_shared<const std::vector<std::uint64_t>>(std::move(dead[g]));
  // Live slots fall only by the bits newly set here, so the earlier bits are counted and
  // subtracted. With 1000 live, 3 newly marked and 5 fresh slots, live becomes 1002, while total
  // grows by 5 because dead slots stay in place.
  std::size_t marked = 0;
  for (std::size_t g = 0; g < old->segments.size(); ++g)
    if (touched[g]) {
      std::size_t before = 0, after = 0;
      if (old->dead[g])
        for (auto w : *old->dead[g]) before += static_cast<std::size_t>(__builtin_popcountll(w));
      for (auto w : *snap->dead[g]) after += static_cast<std::size_t>(__builtin_popcountll(w));
      marked += after - before;
    }
  snap->live = old->live - marked + seg->n;
  snap->live_images = old->live_images - dropped_images + seg->image_count;
  snap->total = old->total;
  if (seg->n) {
    snap->segments.push_back(seg);
    snap->dead.push_back(nullptr);
    snap->total += seg->n;
  }

  // Refresh segments merge like a binary counter: a segment at least half the size of the one
  // before it is folded into it, so there are few of them and each slot is copied rarely.
  auto live_in = [&](std::size_t g) {
    std::size_t n = snap->segments[g]->n;
    if (snap->dead[g])
      for (auto w : *snap->dead[g]) n -= static_cast<std::size_t>(__builtin_popcountll(w));
    return n;
  };
  // Needs two refresh segments, so a base segment is never merged and copied here.
  while (snap->segments.size() >= snap->base_segments + 2) {
    std::size_t last = snap->segments.size() - 1;
    // Live sizes 1000 then 400 stop the loop, as 800 is below 1000; 1000 then 600 are merged, and
    // the result is compared with the segment before it.
    if (live_in(last) * 2 < live_in(last - 1) &&
        snap->segments.size() <= snap->base_segments + MAX_DELTA_SEGMENTS)
      break;
    SegmentBuilder merged;
    // Only live slots are copied, so merging also sheds dead ones: total shrinks while live stays
    // the same.
    for (std::size_t g = last - 1; g <= last; ++g)
      for (std::size_t i = 0; i < snap->segments[g]->n; ++i)
        if (!snap->is_dead(g, i)) merged.add_from(*snap->segments[g], i, nullptr);
    snap->total -= snap->segments[last]->n + snap->segments[last - 1]->n;
    auto m = merged.finish();
    snap->total += m->n;
    snap->segments.resize(last - 1);
    snap->dead.resize(last - 1);
    snap->segments.push_back(m);
    snap->dead.push_back(nullptr);
  }
  // Too many replaced slots make every pass slower: read everything again instead.
  if (snap->total > snap->live + snap->live / 4 + 1000) return nullptr;
  return snap;
}

SearchCache& active_search_cache() {
  // The service is asked on each call, so the process-wide cache is created only when a call finds
  // no registered owner.
  if (auto owner = core::service_as<SearchCacheOwner>()) return owner->search_cache();
  // Deliberately never destroyed: detached warm-up threads may still use it at exit.
  static SearchCache* process_cache = new SearchCache();
  return *process_cache;
}

std::shared_ptr<const Snapshot> get_search_cache(const std::string& db_path) {
  return active_search_cache().get(db_path);
}

void SearchCache::warm_async(const std::string& db_path) {
  // The path is captured by value because the detached thread outlives this call. The cache itself
  // is captured by pointer and must outlive the thread. Exceptions are caught inside, since one
  // leaving a thread function ends the process.
  std::thread([this, db_path] {
    try {
      get(db_path);
    } catch (const std::exception& e) {
      std::cerr << core::capture_stack_trace() << "search cache warm-up failed: " << e.what()
                << "\n";
    }
  }).detach();
}

void warm_search_cache_async(const std::string& db_path) {
  active_search_cache().warm_async(db_path);
  crop_index_cache().warm_async(db_path);
}

}  // namespace zuno::search
