// The crop index in memory, the vote for places, the alignment and scoring of the best places,
// and their merge into a search answer.
#include "search/crop_search.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <exception>
#include <functional>
#include <iostream>
#include <mutex>
#include <optional>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <unordered_map>

#include "core/error.hpp"
#include "imaging/convert.hpp"
#include "imaging/crop_features.hpp"
#include "imaging/decode.hpp"
#include "index/database.hpp"
#include "search/scoring.hpp"

namespace zuno::search {
namespace {

constexpr std::size_t WORDS = std::size_t{1} << imaging::CROP_WORD_BITS;
constexpr int MIN_VOTES = 3;        // points agreeing on one place before it is looked at
constexpr double INLIER_PIXELS = 3.5;  // how closely a vote must fit its group's place
constexpr int SLACK = 6;            // canvas pixels a query may stick out of a canvas
constexpr double WHOLE_SHARE = 0.92;  // a box this close to the whole picture is no crop
constexpr std::size_t MAX_PLACES = 12; // places lined up with their canvas
constexpr std::size_t VERIFY_THREADS = 4;
constexpr std::size_t VOTE_THREADS = 4;
constexpr std::size_t MAX_BUCKET = 16384;
constexpr double MIN_CORRELATION = 0.5;
// Pictures up to this size are read again to fingerprint a hit's window at its own resolution.
// Long pages are left to their canvas: reading one costs more than a search may, and their bands
// are told apart well by it.
constexpr std::int64_t EXACT_MAX_PIXELS = 4'000'000;
// Windows scoring below this on the canvas are not read again.
constexpr double EXACT_MIN_CANVAS_SCORE = 0.6;
constexpr int DETAIL_SIDE = 384;
// A window read again is decoded at least this big on each side (twice the colour histogram's
// samples), so that its fingerprint is the one of the window at full size.
constexpr int EXACT_MIN_SIDE = 192;
// Hits this close to the best score (0..1) are compared by detail; a log-ratio of detail this much
// further from the query's than the closest hit's marks a look-alike.
constexpr double LOOK_ALIKE_SCORES = 0.06;
constexpr double LOOK_ALIKE_DETAIL = 0.25;  // lined-up places below this are not fingerprinted

struct CropSignatureRow {
  std::int64_t count = 0;
  double max_at = 0;
  std::int64_t images = 0;
  bool operator==(const CropSignatureRow&) const = default;
};

CropSignatureRow crop_signature(index::Db& db) {
  auto st = db.prepare(
      "SELECT (SELECT COUNT(*) FROM image_crops), (SELECT COALESCE(MAX(indexed_at), 0) FROM "
      "image_crops), (SELECT COUNT(*) FROM images)");
  CropSignatureRow sig;
  if (st.step()) {
    sig.count = st.int64(0);
    sig.max_at = st.real(1);
    sig.images = st.int64(2);
  }
  return sig;
}

std::string_view blob_of(const index::Statement& st, int col) {
  const void* p = sqlite3_column_blob(st.handle(), col);
  const int n = sqlite3_column_bytes(st.handle(), col);
  return p ? std::string_view(static_cast<const char*>(p), static_cast<std::size_t>(n))
           : std::string_view();
}

}  // namespace

std::size_t CropSnapshot::memory_bytes() const {
  return sizeof(CropSnapshot) + ids.capacity() * sizeof(std::int64_t) +
         (widths.capacity() + heights.capacity()) * sizeof(std::uint16_t) +
         starts.capacity() * sizeof(std::uint32_t) + entries.capacity() * sizeof(Entry);
}

std::shared_ptr<const CropSnapshot> build_crop_snapshot(const std::string& db_path) {
  index::Db db = index::connect_db(db_path);
  db.begin();
  auto snap = std::make_shared<CropSnapshot>();
  const CropSignatureRow sig = crop_signature(db);
  snap->crop_count = sig.count;
  snap->crop_max_at = sig.max_at;
  snap->image_count = sig.images;
  const std::string sql =
      "SELECT c.image_id, c.width, c.height, c.points FROM image_crops c JOIN images i ON i.id = "
      "c.image_id WHERE c.version = " +
      std::to_string(imaging::CROP_SIGNATURE_VERSION) + " ORDER BY c.image_id";
  // Two reads of the same transaction: the words are counted first, so that the entries are
  // placed once and the snapshot holds nothing but them.
  std::vector<std::uint32_t> counts(WORDS + 1, 0);
  {
    auto st = db.prepare(sql);
    while (st.step()) {
      const std::string_view blob = blob_of(st, 3);
      const auto* b = reinterpret_cast<const std::uint8_t*>(blob.data());
      for (std::size_t i = 0; i + 6 <= blob.size(); i += 6)
        ++counts[(b[i + 4] | (b[i + 5] << 8) | (b[i + 1] << 16)) & (WORDS - 1)];
      snap->ids.push_back(st.int64(0));
      if (snap->ids.size() >= CropSnapshot::MAX_SLOTS) break;
    }
  }
  snap->ids.shrink_to_fit();
  snap->starts.assign(WORDS + 1, 0);
  for (std::size_t w = 0; w < WORDS; ++w) snap->starts[w + 1] = snap->starts[w] + counts[w];
  snap->entries.resize(snap->starts[WORDS]);
  snap->widths.assign(snap->ids.size(), 0);
  snap->heights.assign(snap->ids.size(), 0);
  std::vector<std::uint32_t> fill(snap->starts.begin(), snap->starts.end() - 1);
  {
    auto st = db.prepare(sql);
    std::uint32_t slot = 0;
    while (st.step() && slot < snap->ids.size()) {
      if (st.int64(0) != snap->ids[slot]) break;  // cannot happen inside one transaction
      snap->widths[slot] = static_cast<std::uint16_t>(std::clamp<std::int64_t>(st.int64(1), 0, 65535));
      snap->heights[slot] = static_cast<std::uint16_t>(std::clamp<std::int64_t>(st.int64(2), 0, 65535));
      const std::string_view blob = blob_of(st, 3);
      for (const imaging::CropPoint& p : imaging::decode_crop_points(blob)) {
        const std::uint32_t word = p.word & (WORDS - 1);
        std::uint32_t& at = fill[word];
        if (at < snap->starts[word + 1])
          snap->entries[at++] = CropSnapshot::Entry{static_cast<std::uint16_t>(slot & 0xffff),
                                                    static_cast<std::uint8_t>(slot >> 16),
                                                    static_cast<std::uint8_t>(std::min<int>(p.x, 255)), p.y};
      }
      ++slot;
    }
  }
  db.rollback();
  return snap;
}

std::shared_ptr<const CropSnapshot> CropIndexCache::get(const std::string& db_path) {
  std::shared_ptr<const CropSnapshot> have;
  {
    std::lock_guard guard(lock_);
    if (db_path_ == db_path) have = current_;
  }
  if (have) {
    index::Db db = index::connect_db(db_path);
    const CropSignatureRow now = crop_signature(db);
    db.close();
    const CropSignatureRow then{have->crop_count, have->crop_max_at, have->image_count};
    if (!(now == then)) warm_async(db_path);  // the old one answers meanwhile
    return have;
  }
  // One build at a time: a search that finds none waits for the warm-up already under way.
  std::lock_guard build(build_lock_);
  {
    std::lock_guard guard(lock_);
    if (db_path_ == db_path && current_) return current_;
  }
  auto built = build_crop_snapshot(db_path);
  std::lock_guard guard(lock_);
  db_path_ = db_path;
  current_ = built;
  return built;
}

void CropIndexCache::warm_async(const std::string& db_path) {
  {
    std::lock_guard guard(lock_);
    if (building_) return;
    building_ = true;
  }
  std::thread([this, db_path] {
    try {
      std::lock_guard build(build_lock_);
      auto built = build_crop_snapshot(db_path);
      std::lock_guard guard(lock_);
      db_path_ = db_path;
      current_ = std::move(built);
      building_ = false;
    } catch (const std::exception& e) {
      std::cerr << "crop index warm-up failed: " << e.what() << "\n";
      std::lock_guard guard(lock_);
      building_ = false;
    }
  }).detach();
}

void CropIndexCache::reset() {
  std::lock_guard guard(lock_);
  current_.reset();
  db_path_.clear();
}

CropIndexCache& crop_index_cache() {
  static CropIndexCache* cache = new CropIndexCache;  // warm-up threads may outlive statics
  return *cache;
}

namespace {

struct Vote {
  std::uint64_t key;
  std::uint16_t qx, qy, lx, ly;
};

// The place a group of agreeing votes gives: canvas position and size of the query, from a
// least-squares fit of scale and shift.
imaging::CanvasBox fit_place(const Vote* v, std::size_t n, int qw, int qh) {
  double mqx = 0, mqy = 0, mlx = 0, mly = 0;
  for (std::size_t i = 0; i < n; ++i) {
    mqx += v[i].qx;
    mqy += v[i].qy;
    mlx += v[i].lx;
    mly += v[i].ly;
  }
  mqx /= n;
  mqy /= n;
  mlx /= n;
  mly /= n;
  double num = 0, den = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double dx = v[i].qx - mqx, dy = v[i].qy - mqy;
    num += dx * (v[i].lx - mlx) + dy * (v[i].ly - mly);
    den += dx * dx + dy * dy;
  }
  double s = den > 16 ? num / den : 1.0;
  s = std::clamp(s, 0.88, 1.12);
  return imaging::CanvasBox{mlx - s * mqx, mly - s * mqy, s * qw, s * qh};
}

struct Place {
  std::uint32_t slot = 0;
  int votes = 0;
  int words = 0;  // the picture's points sharing a word with the query's anywhere
  std::uint64_t key = 0;  // the group's key: of equal groups the first in key order counts
  imaging::CanvasBox box;
};

// What one thread of the vote keeps: the best group of each picture at the trial widths it
// worked on, and how many of each picture's points shared a word with the query's there.
struct VoteShare {
  std::vector<std::uint8_t> counts;   // slot -> votes at the width worked on now
  std::vector<std::uint16_t> totals;  // slot -> votes at all the widths of this share (to 255)
  std::vector<Vote> votes;
  std::unordered_map<std::uint32_t, Place> best;
};

std::vector<Place> vote_places(const CropSnapshot& snap,
                               const std::vector<imaging::QueryScale>& scales, std::size_t keep) {
  const std::size_t n = snap.ids.size();
  const std::size_t avg = std::max<std::size_t>(1, snap.entries.size() / WORDS);
  // Words too common to tell pictures apart are skipped; the absolute cap keeps a search over a
  // very large library within its time.
  const std::size_t stop = std::clamp<std::size_t>(avg * 48, 256, MAX_BUCKET);
  // A patch with any context spans the words of all its contexts.
  const std::size_t stop_patch = std::min<std::size_t>(stop * (imaging::CROP_CONTEXT_BITS + 1), MAX_BUCKET);

  // The entries one query point votes with.
  auto for_each_entry = [&](const imaging::QueryCropPoint& p, auto&& fn) {
    const std::uint32_t b1 = p.weak_bits & (~p.weak_bits + 1u);
    const std::uint32_t b2 = p.weak_bits ^ b1;
    const std::uint32_t patch = p.word & ~imaging::CROP_CONTEXT_BITS;
    for (std::uint32_t pw : {patch, patch ^ b1, patch ^ b2}) {
      if (!p.context) {
        // The query does not show the point's context: the patch with any context, held to
        // the limit of a patch word.
        const std::uint32_t a = snap.starts[pw], b = snap.starts[pw + imaging::CROP_CONTEXT_BITS + 1];
        if (b - a > stop_patch) continue;
        for (std::uint32_t e = a; e < b; ++e) fn(snap.entries[e]);
        continue;
      }
      // Its own context and that with the least certain context bit flipped.
      for (std::uint32_t c : {p.word & imaging::CROP_CONTEXT_BITS,
                              (p.word ^ p.weak_context) & imaging::CROP_CONTEXT_BITS}) {
        const std::uint32_t a = snap.starts[pw | c], b = snap.starts[(pw | c) + 1];
        if (b - a > stop) continue;
        for (std::uint32_t e = a; e < b; ++e) fn(snap.entries[e]);
      }
    }
  };

  // One trial width: each picture's votes at it are counted first, and only pictures with enough
  // of them place their votes, so that the votes sorted are few.
  auto vote_width = [&](std::size_t k, VoteShare& share) {
    const imaging::QueryScale& sc = scales[k];
    if (sc.points.empty()) return;
    std::fill(share.counts.begin(), share.counts.end(), 0);
    for (const auto& p : sc.points)
      for_each_entry(p, [&](const CropSnapshot::Entry& e) {
        std::uint8_t& c = share.counts[e.slot()];
        if (c < 255) ++c;
        std::uint16_t& t = share.totals[e.slot()];
        if (t < 255) ++t;
      });
    std::vector<Vote>& votes = share.votes;
    votes.clear();
    const int bin = 8 + sc.width / 16;
    for (const auto& p : sc.points)
      for_each_entry(p, [&](const CropSnapshot::Entry& e) {
        const std::uint32_t slot = e.slot();
        if (share.counts[slot] < MIN_VOTES) return;
        // The query's centre in the canvas: the reference point keeps the spread that a slightly
        // wrong trial scale causes at half the query's size.
        const int cx = e.x + sc.width / 2 - p.x;
        const int cy = e.y + sc.height / 2 - p.y;
        const int cw = snap.widths[slot], ch = snap.heights[slot];
        if (cx - sc.width / 2 < -SLACK || cy - sc.height / 2 < -SLACK ||
            cx + (sc.width + 1) / 2 > cw + SLACK || cy + (sc.height + 1) / 2 > ch + SLACK)
          return;
        for (int grid = 0; grid < 2; ++grid) {
          const int off = grid * bin / 2;
          const std::uint64_t bx = static_cast<std::uint64_t>((cx + 64 + off) / bin) & 0xff;
          const std::uint64_t by = static_cast<std::uint64_t>((cy + 64 + off) / bin) & 0xfffff;
          const std::uint64_t key = (static_cast<std::uint64_t>(slot) << 34) | (k << 29) |
                                    (static_cast<std::uint64_t>(grid) << 28) | (bx << 20) | by;
          votes.push_back(Vote{key, p.x, p.y, e.x, e.y});
        }
      });
    std::sort(votes.begin(), votes.end(), [](const Vote& a, const Vote& b) { return a.key < b.key; });
    std::vector<std::uint32_t> lib, query;
    for (std::size_t i = 0; i < votes.size();) {
      std::size_t j = i;
      while (j < votes.size() && votes[j].key == votes[i].key) ++j;
      // One library point matched by many query points (or the reverse) is a repeated pattern,
      // not agreement: a group counts its distinct points on the smaller side.
      int count = static_cast<int>(j - i);
      if (count >= MIN_VOTES) {
        // The group's place from all its votes, then only the votes that place explains to within
        // a few pixels count, each library and query point once: random votes that share a bin
        // rarely line up that closely, and a repeated pattern counts once.
        const imaging::CanvasBox box = fit_place(&votes[i], j - i, sc.width, sc.height);
        const double s = box.width / sc.width;
        lib.clear();
        query.clear();
        for (std::size_t v = i; v < j; ++v) {
          const double ex = box.x + s * votes[v].qx - votes[v].lx;
          const double ey = box.y + s * votes[v].qy - votes[v].ly;
          if (std::fabs(ex) > INLIER_PIXELS || std::fabs(ey) > INLIER_PIXELS) continue;
          lib.push_back(static_cast<std::uint32_t>(votes[v].lx) << 16 | votes[v].ly);
          query.push_back(static_cast<std::uint32_t>(votes[v].qx) << 16 | votes[v].qy);
        }
        std::sort(lib.begin(), lib.end());
        std::sort(query.begin(), query.end());
        count = static_cast<int>(std::min(std::unique(lib.begin(), lib.end()) - lib.begin(),
                                          std::unique(query.begin(), query.end()) - query.begin()));
        if (count >= MIN_VOTES) {
          const auto slot = static_cast<std::uint32_t>(votes[i].key >> 34);
          Place& p = share.best[slot];
          if (count > p.votes) {
            p.slot = slot;
            p.votes = count;
            p.key = votes[i].key;
            p.box = box;
          }
        }
      }
      i = j;
    }
  };

  // The widths are voted on a few threads, the biggest first (they have the most points).
  const std::size_t threads = std::min<std::size_t>(VOTE_THREADS, scales.size());
  std::vector<VoteShare> shares(std::max<std::size_t>(1, threads));
  std::atomic<std::size_t> next{0};
  std::exception_ptr failure;
  std::mutex failure_lock;
  auto work = [&](VoteShare& share) {
    try {
      share.counts.assign(n, 0);
      share.totals.assign(n, 0);
      for (std::size_t k = next++; k < scales.size(); k = next++) vote_width(k, share);
    } catch (...) {
      std::lock_guard guard(failure_lock);
      failure = std::current_exception();
    }
  };
  {
    std::vector<std::jthread> helpers;
    for (std::size_t t = 1; t < shares.size(); ++t) helpers.emplace_back(work, std::ref(shares[t]));
    work(shares[0]);
  }
  if (failure) std::rethrow_exception(failure);
  // The best group of each picture over all widths; of equal ones the first in key order, so
  // that the answer does not depend on which thread voted which width.
  std::unordered_map<std::uint32_t, Place> best = std::move(shares[0].best);
  for (std::size_t t = 1; t < shares.size(); ++t)
    for (auto& [slot, place] : shares[t].best) {
      auto [it, added] = best.try_emplace(slot, place);
      if (!added && (place.votes > it->second.votes ||
                     (place.votes == it->second.votes && place.key < it->second.key)))
        it->second = place;
    }
  std::vector<Place> out;
  out.reserve(best.size());
  for (auto& [slot, place] : best) {
    int words = 0;
    for (const VoteShare& share : shares) words += share.totals[slot];
    place.words = std::min(words, 255);
    out.push_back(place);
  }
  std::sort(out.begin(), out.end(), [](const Place& a, const Place& b) {
    if (a.votes != b.votes) return a.votes > b.votes;
    return a.words != b.words ? a.words > b.words : a.slot < b.slot;
  });
  if (out.size() > keep) out.resize(keep);
  return out;
}

double window_score(const imaging::ImageFeatures& query, const imaging::ImageFeatures& window,
                    const CropHit& hit) {
  return score_row(query, StoredFingerprint{window.phash, window.dhash,
                                            index::color_json_text(window.color),
                                            static_cast<double>(hit.width),
                                            static_cast<double>(hit.height)});
}

// Near the best score, windows that read alike by fingerprint are told apart by their fine
// detail: the query's own picture has about the query's detail, a blurred or redrawn look-alike
// of it has clearly less (or more). The hit whose detail is closest to the query's keeps its
// score; near hits clearly further from it are put just below it.
void settle_look_alikes(std::vector<CropHit>& hits, const std::vector<double>& detail,
                        double query_detail) {
  if (hits.size() < 2 || query_detail <= 0) return;
  double best_score = 0;
  for (const CropHit& h : hits) best_score = std::max(best_score, h.score);
  auto distance = [&](std::size_t i) {
    return detail[i] > 0 ? std::fabs(std::log(detail[i] / query_detail)) : -1.0;
  };
  std::size_t closest = hits.size();
  for (std::size_t i = 0; i < hits.size(); ++i) {
    if (hits[i].score < best_score - LOOK_ALIKE_SCORES || distance(i) < 0) continue;
    if (closest == hits.size() || distance(i) < distance(closest)) closest = i;
  }
  if (closest == hits.size()) return;
  for (std::size_t i = 0; i < hits.size(); ++i) {
    if (i == closest || hits[i].score < best_score - LOOK_ALIKE_SCORES || distance(i) < 0) continue;
    if (distance(i) > distance(closest) + LOOK_ALIKE_DETAIL)
      hits[i].score = std::min(hits[i].score, hits[closest].score - 0.001);
  }
}

struct StoredImage {
  std::string path, name;
  std::int64_t width = 0, height = 0, file_size = 0;
};

}  // namespace

std::vector<CropHit> find_crop_hits(const imaging::Image& query_rgb,
                                    const imaging::ImageFeatures& features,
                                    const std::string& db_path, const CropSnapshot& snapshot,
                                    int max_hits, CropStageTimes* times) {
  std::vector<CropHit> hits;
  if (snapshot.ids.empty() || query_rgb.empty()) return hits;
  auto stage_start = std::chrono::steady_clock::now();
  auto stage = [&](double CropStageTimes::*field) {
    const auto now = std::chrono::steady_clock::now();
    if (times) times->*field += std::chrono::duration<double, std::milli>(now - stage_start).count();
    stage_start = now;
  };
  const auto scales = imaging::crop_query_scales(query_rgb);
  stage(&CropStageTimes::points);
  const auto places = vote_places(snapshot, scales, MAX_PLACES);
  stage(&CropStageTimes::vote);
  if (places.empty()) return hits;
  index::Db db = index::connect_db(db_path);
  auto canvas_st = db.prepare("SELECT canvas FROM image_crops WHERE image_id = ?");
  auto image_st = db.prepare("SELECT width, height, path FROM images WHERE id = ?");
  // Every place is lined up with its canvas (on a few threads); the best lined-up ones are
  // fingerprinted.
  struct Aligned {
    const Place* place = nullptr;
    std::string jpeg;
    std::int64_t iw = 0, ih = 0;
    std::string path;
    imaging::Image canvas;
    imaging::CanvasBox box;
    double correlation = -2;
  };
  std::vector<Aligned> aligned;
  const int best_votes = places.front().votes;
  for (const Place& place : places) {
    if (place.votes * 4 < best_votes) break;  // far behind the best: chance agreement
    const std::int64_t id = snapshot.ids[place.slot];
    canvas_st.reset();
    canvas_st.bind(1, id);
    if (!canvas_st.step()) continue;
    Aligned a;
    a.place = &place;
    a.jpeg = std::string(blob_of(canvas_st, 0));
    image_st.reset();
    image_st.bind(1, id);
    if (!image_st.step()) continue;
    a.iw = image_st.int64(0);
    a.ih = image_st.int64(1);
    a.path = image_st.text(2);
    if (a.jpeg.empty() || a.iw <= 0 || a.ih <= 0) continue;
    aligned.push_back(std::move(a));
  }
  db.close();
  {
    const imaging::Image query_grey = imaging::crop_query_grey(query_rgb);
    std::atomic<std::size_t> next{0};
    auto work = [&] {
      for (std::size_t i = next++; i < aligned.size(); i = next++) {
        Aligned& a = aligned[i];
        try {
          a.canvas = imaging::normalize_image(imaging::decode_image(a.jpeg));
          a.box = imaging::refine_crop_box(query_grey, a.canvas, a.place->box, &a.correlation);
        } catch (const std::exception&) {
          a.correlation = -2;  // a damaged canvas is no hit
        }
      }
    };
    std::vector<std::jthread> helpers;
    const std::size_t threads = std::min<std::size_t>(VERIFY_THREADS, aligned.size());
    for (std::size_t t = 1; t < threads; ++t) helpers.emplace_back(work);
    work();
  }
  stage(&CropStageTimes::align);
  if (times) times->places += static_cast<int>(aligned.size());
  std::erase_if(aligned, [](const Aligned& a) { return a.correlation < MIN_CORRELATION; });
  std::stable_sort(aligned.begin(), aligned.end(), [](const Aligned& a, const Aligned& b) {
    return a.correlation > b.correlation;
  });
  if (aligned.size() > static_cast<std::size_t>(std::max(1, max_hits)))
    aligned.resize(static_cast<std::size_t>(std::max(1, max_hits)));
  // The box in the picture's own pixels; the window is fingerprinted there, cut from the picture
  // itself where its file still reads as indexed (the canvas is only a reduced copy of it), else
  // from the canvas.
  std::vector<CropHit> boxed(aligned.size());
  double query_detail = -1;
  std::vector<double> canvas_score(aligned.size(), 0);
  std::vector<std::optional<imaging::ImageFeatures>> exact(aligned.size());
  std::vector<double> detail(aligned.size(), -1);
  // Fine detail is compared at the query's size, at most DETAIL_SIDE on its longer side.
  const double detail_f = std::min(1.0, static_cast<double>(DETAIL_SIDE) /
                                             std::max(query_rgb.width, query_rgb.height));
  const int detail_w = std::max(1, static_cast<int>(std::lround(query_rgb.width * detail_f)));
  const int detail_h = std::max(1, static_cast<int>(std::lround(query_rgb.height * detail_f)));
  for (std::size_t i = 0; i < aligned.size(); ++i) {
    const Aligned& a = aligned[i];
    const imaging::CanvasBox& box = a.box;
    const std::int64_t iw = a.iw, ih = a.ih;
    const double fx = static_cast<double>(iw) / a.canvas.width;
    const double fy = static_cast<double>(ih) / a.canvas.height;
    CropHit& hit = boxed[i];
    hit.image_id = snapshot.ids[a.place->slot];
    hit.votes = a.place->votes;
    hit.x = static_cast<int>(std::clamp<double>(std::lround(box.x * fx), 0, iw - 1));
    hit.y = static_cast<int>(std::clamp<double>(std::lround(box.y * fy), 0, ih - 1));
    hit.width = static_cast<int>(std::clamp<double>(std::lround(box.width * fx), 1, iw - hit.x));
    hit.height = static_cast<int>(std::clamp<double>(std::lround(box.height * fy), 1, ih - hit.y));
    canvas_score[i] = window_score(features, imaging::crop_window_features(a.canvas, a.box), hit);
  }
  {
    std::atomic<std::size_t> next{0};
    auto work = [&] {
      for (std::size_t i = next++; i < aligned.size(); i = next++) {
        const Aligned& a = aligned[i];
        const CropHit& hit = boxed[i];
        if (a.path.empty() || a.iw * a.ih > EXACT_MAX_PIXELS) continue;
        if (canvas_score[i] < EXACT_MIN_CANVAS_SCORE) continue;
        if (hit.width >= WHOLE_SHARE * a.iw && hit.height >= WHOLE_SHARE * a.ih) continue;
        try {
          // A JPEG file is decoded only as far down as the window, and at a reduced scale where
          // the window stays bigger than the fingerprint's and the detail's samples.
          const std::string bytes = imaging::read_image_file(a.path);
          std::optional<imaging::Image> window = imaging::decode_jpeg_window(
              bytes, static_cast<int>(a.iw), static_cast<int>(a.ih), hit.x, hit.y, hit.width,
              hit.height, std::max(detail_w, EXACT_MIN_SIDE), std::max(detail_h, EXACT_MIN_SIDE));
          if (!window) {
            const imaging::Image picture = imaging::normalize_image(imaging::decode_image(bytes, a.path));
            if (picture.width != a.iw || picture.height != a.ih) continue;  // changed since indexed
            window = imaging::crop_image(picture, hit.x, hit.y, hit.width, hit.height);
          }
          exact[i] = imaging::extract_features_from_image(*window);
          detail[i] = imaging::crop_detail_energy(*window, detail_w, detail_h);
        } catch (const std::exception&) {
          // Gone or unreadable: the canvas answers for it.
        }
      }
    };
    std::vector<std::jthread> helpers;
    const std::size_t threads = std::min<std::size_t>(VERIFY_THREADS, aligned.size());
    for (std::size_t t = 1; t < threads; ++t) helpers.emplace_back(work);
    query_detail = imaging::crop_detail_energy(query_rgb, detail_w, detail_h);
    work();
  }
  std::vector<double> hit_detail;
  for (std::size_t i = 0; i < aligned.size(); ++i) {
    const Aligned& a = aligned[i];
    CropHit hit = boxed[i];
    if (hit.width >= WHOLE_SHARE * a.iw && hit.height >= WHOLE_SHARE * a.ih) continue;
    hit.score = exact[i] ? window_score(features, *exact[i], hit) : canvas_score[i];
    if (score_percent(hit.score) < CROP_MIN_SCORE) continue;
    hits.push_back(hit);
    hit_detail.push_back(detail[i]);
  }
  settle_look_alikes(hits, hit_detail, query_detail);
  stage(&CropStageTimes::score);
  if (times)
    times->reread += static_cast<int>(std::count_if(exact.begin(), exact.end(),
                                                    [](const auto& e) { return e.has_value(); }));
  std::stable_sort(hits.begin(), hits.end(),
                   [](const CropHit& a, const CropHit& b) { return a.score > b.score; });
  return hits;
}

std::string crop_region_label(int x, int y, int width, int height, std::int64_t image_width,
                              std::int64_t image_height) {
  const std::string vertical = region_match_label(y, height, static_cast<double>(image_height));
  if (image_width <= 0 || (x <= 0.02 * image_width && x + width >= 0.98 * image_width))
    return vertical;
  const std::string horizontal = region_match_label(x, width, static_cast<double>(image_width));
  const std::string prefix = "局部命中 ";
  if (horizontal.size() <= prefix.size() || vertical.size() <= prefix.size()) return "局部命中";
  return prefix + "横 " + horizontal.substr(prefix.size()) + " · 纵 " + vertical.substr(prefix.size());
}

void merge_crop_hits(std::vector<core::Json>& results, std::string_view query_bytes,
                     const imaging::ImageFeatures& features, int limit, const std::string& db_path,
                     const std::vector<library::ShareMapping>& mappings, double min_score,
                     const ScopePaths& scope_paths) {
  limit = clamp_search_limit(limit);
  std::vector<std::string> scope;
  if (scope_paths) {
    for (const auto& p : *scope_paths)
      if (!p.empty()) scope.push_back(p);
    if (scope.empty()) return;
  }
  if (!results.empty() && results[0].value("match_type", "") == "image" &&
      results[0].value("score", 0.0) >= CROP_COPY_SCORE)
    return;
  try {
    auto snapshot = crop_index_cache().get(db_path);
    if (!snapshot || snapshot->ids.empty()) return;
    const imaging::Image query = imaging::normalize_image(imaging::decode_image(query_bytes));
    const auto hits = find_crop_hits(query, features, db_path, *snapshot);
    if (hits.empty()) return;
    index::Db db = index::connect_db(db_path);
    auto st = db.prepare("SELECT path, name, width, height, file_size FROM images WHERE id = ?");
    bool changed = false;
    for (const CropHit& hit : hits) {
      const double percent = score_percent(hit.score);
      if (percent < min_score) continue;
      st.reset();
      st.bind(1, hit.image_id);
      if (!st.step()) continue;
      StoredImage img{st.text(0), st.text(1), st.int64(2), st.int64(3), st.int64(4)};
      if (scope_paths && std::none_of(scope.begin(), scope.end(), [&](const std::string& root) {
            return index::path_is_under(img.path, root);
          }))
        continue;
      auto same = std::find_if(results.begin(), results.end(), [&](const core::Json& r) {
        return r.value("id", std::int64_t(0)) == hit.image_id;
      });
      if (same != results.end() && same->value("score", 0.0) >= percent) continue;
      ResultFields f{hit.image_id, img.path, img.name, img.width, img.height, img.file_size};
      core::Json rec = result_record(f, percent, mappings);
      rec["match_type"] = "crop";
      rec["region_label"] = crop_region_label(hit.x, hit.y, hit.width, hit.height, img.width, img.height);
      rec["query_match_type"] = "crop";
      rec["crop_box"] = core::Json{{"x", hit.x}, {"y", hit.y}, {"width", hit.width}, {"height", hit.height}};
      if (same != results.end()) {
        *same = std::move(rec);
      } else {
        results.push_back(std::move(rec));
      }
      changed = true;
    }
    if (!changed) return;
    std::stable_sort(results.begin(), results.end(), [](const core::Json& a, const core::Json& b) {
      return a.value("score", 0.0) > b.value("score", 0.0);
    });
    if (results.size() > static_cast<std::size_t>(limit)) results.resize(static_cast<std::size_t>(limit));
  } catch (const std::exception& e) {
    std::cerr << "crop search failed: " << e.what() << "\n";
  }
}

}  // namespace zuno::search
