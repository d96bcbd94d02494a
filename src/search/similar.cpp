// search_similar and its row scan, the tiled-query merge, and the in-memory entry points.
#include "search/similar.hpp"

#include <algorithm>
#include <iostream>
#include <queue>
#include <unordered_map>

#include "core/error.hpp"
#include "index/database.hpp"
#include "search/scoring.hpp"
#include "search/search_cache.hpp"
#include "search/vector_rank.hpp"

namespace zuno::search {
namespace {

// Present lists lose their empty entries; nullopt stays "whole index".
ScopePaths clean_scope(const ScopePaths& scope) {
  if (!scope) return std::nullopt;
  // A list holding nothing but empty strings becomes an empty list, not nullopt. Callers answer
  // that with no results, so a blank scope does not widen the search to the whole index.
  std::vector<std::string> kept;
  for (const auto& p : *scope)
    if (!p.empty()) kept.push_back(p);
  return kept;
}

// Prints to standard error only and lets the caller go on with the row scan. The stack trace is
// added when the exception is a core::Error, the type that carries one.
void report_fallback(const std::exception& e) {
  std::cerr << "Traceback (vectorized search):\n";
  if (auto* err = dynamic_cast<const core::Error*>(&e)) std::cerr << err->stack_trace() << "\n";
  std::cerr << core::exception_type_name(e) << ": " << e.what() << "\n";
}

// Owns copies of its texts, because SQLite's buffers are gone after the next step. The arrival
// number is the row's place in the scan and settles equal scores.
struct PoolEntry {
  double score = 0;
  std::int64_t arrival = 0;
  std::int64_t id = 0;
  std::string path, name;
  std::int64_t width = 0, height = 0, file_size = 0;
  bool region = false;
  std::int64_t region_y = 0, region_height = 0;
};

struct PoolOrder {
  // Smallest (score, arrival) on top, so it is the one removed.
  bool operator()(const PoolEntry& a, const PoolEntry& b) const {
    // std::priority_queue puts the greatest element on top, so the comparison is turned round with
    // > to bring up the smallest. Among equal scores the earlier row is on top and leaves first.
    if (a.score != b.score) return a.score > b.score;
    return a.arrival > b.arrival;
  }
};

// The view is valid only until the statement moves on, so whatever is kept must be copied; NULL
// reads as empty text.
std::string_view text_at(sqlite3_stmt* st, int col) {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, col));
  if (!p) return {};
  return {p, static_cast<std::size_t>(sqlite3_column_bytes(st, col))};
}

// An integer column, or nullopt when it holds something that is not a whole number.
std::optional<std::int64_t> int_at(sqlite3_stmt* st, int col) {
  // Decides by the type actually stored, since an SQLite column may hold any type. A float 3.0
  // gives 3 and 3.5 gives nullopt; NULL and blobs give nullopt as well.
  switch (sqlite3_column_type(st, col)) {
    case SQLITE_INTEGER:
      return sqlite3_column_int64(st, col);
    case SQLITE_FLOAT: {
      double v = sqlite3_column_double(st, col);
      if (v != static_cast<double>(static_cast<std::int64_t>(v))) return std::nullopt;
      return static_cast<std::int64_t>(v);
    }
    case SQLITE_TEXT: {
      std::string t(text_at(st, col));
      try {
        std::size_t used = 0;
        long long v = std::stoll(t, &used);
        // stoll stops at the first character that does not fit, so the used length must cover the
        // whole text: "12" passes, but "12px" uses 2 of 4 characters and is refused. Empty or
        // out-of-range text throws and ends as nullopt.
        if (used != t.size()) return std::nullopt;
        return v;
      } catch (const std::exception&) {
        return std::nullopt;
      }
    }
    default:
      return std::nullopt;
  }
}

}  // namespace

// Zero and negative limits become 1 rather than an error or an empty answer.
int clamp_search_limit(int limit) {
  return std::clamp(limit, 1, SEARCH_LIMIT_MAX);
}

// Builds the JSON record shared by the in-memory search and the row scan, so both return the same
// keys in the same order. For a tile hit, width and height must be those of the whole image, as
// the region label is worked out against the full height.
core::Json result_record(const ResultFields& f, double percent,
                         const std::vector<library::ShareMapping>& mappings) {
  // Every key below is distinct, so members are appended in order without a look-up; the
  // query fields callers add later still go through the usual insertion.
  core::Json rec = core::Json::object();
  auto& members = rec.get_ref<core::Json::object_t&>();
  members.reserve(20);
  members.emplace_back("id", f.id);
  core::Json variants = library::path_variants(f.path, mappings).to_json();
  // The variants object is a local temporary, so its values are moved out instead of copied.
  for (auto& [key, value] : variants.get_ref<core::Json::object_t&>())
    members.emplace_back(key, std::move(value));
  members.emplace_back("name", std::string(f.name));
  members.emplace_back("width", f.width);
  members.emplace_back("height", f.height);
  members.emplace_back("file_size", f.file_size);
  members.emplace_back("file_size_label", format_size(f.file_size));
  members.emplace_back("score", percent);
  members.emplace_back("match_type", f.region ? "region" : "image");
  // Whole-image hits lack these keys altogether, so readers must check match_type or the key's
  // presence first.
  if (f.region) {
    members.emplace_back("region_y", f.region_y);
    members.emplace_back("region_height", f.region_height);
    members.emplace_back("region_label", region_match_label(static_cast<double>(f.region_y),
                                                            static_cast<double>(f.region_height),
                                                            static_cast<double>(f.height)));
  }
  return rec;
}

// Scores every row in scope straight from the database, without the snapshot. A bounded pool keeps
// the best rows while scanning; afterwards they are sorted, filtered by min_score and reduced to
// one record per image id.
std::vector<core::Json> row_scan_search(const imaging::ImageFeatures& features, int limit,
                                        const std::string& db_path,
                                        const std::vector<library::ShareMapping>& mappings,
                                        double min_score, const ScopePaths& scope_paths) {
  limit = clamp_search_limit(limit);
  ScopePaths scope = clean_scope(scope_paths);
  if (scope && scope->empty()) return {};

  // The pool is larger than the limit because an image and its tiles share one id and collapse
  // into a single result. A limit of 20 keeps 500 rows.
  const std::size_t pool_size = static_cast<std::size_t>(limit) * 25;
  std::priority_queue<PoolEntry, std::vector<PoolEntry>, PoolOrder> pool;
  std::int64_t arrival = 0;

  index::Db db = index::connect_db(db_path);
  index::LikeWhere where;
  if (scope) where = index::path_like_where(*scope);
  std::string image_sql =
      "SELECT id, path, name, file_size, width, height, phash, dhash, color_json FROM images";
  // Columns 0 to 5 match those of the image query, so one piece of code fills id, path, name and
  // sizes for both passes. The tile's height appears twice: column 7 for the region fields and
  // column 9 for scoring.
  std::string tile_sql =
      "SELECT r.image_id, r.path, i.name, i.file_size, i.width, i.height, r.y, r.height, r.width, "
      "r.height, r.phash, r.dhash, r.color_json FROM ";
  if (scope) {
    image_sql += " WHERE " + where.sql;
    // Tiles are filtered by their own path in a subselect before the join, because images has a
    // path column too and a bare column name would be ambiguous after it.
    tile_sql += "(SELECT * FROM image_regions WHERE " + where.sql + ") r";
  } else {
    tile_sql += "image_regions r";
  }
  tile_sql += " JOIN images i ON i.id = r.image_id";

  // Calls fill only for a row that enters the pool, so the texts of rejected rows are never
  // copied. Arrival goes up for rejected rows too, keeping it equal to the order of scored rows.
  auto offer = [&](double score, auto&& fill) {
    ++arrival;
    if (pool.size() >= pool_size) {
      // With a full pool, a row scoring below the lowest is refused. One that equals it gets in,
      // since its arrival is later, and pushes out the earlier row.
      const PoolEntry& low = pool.top();
      if (score < low.score || (score == low.score && arrival < low.arrival)) return;
    }
    PoolEntry e;
    e.score = score;
    e.arrival = arrival;
    fill(e);
    pool.push(std::move(e));
    if (pool.size() > pool_size) pool.pop();
  };

  // Images first, tiles second; the scope parameters are bound anew for each statement. Because
  // tiles arrive later, a tile ranks ahead of a whole image with exactly the same score.
  for (int pass = 0; pass < 2; ++pass) {
    auto st = db.prepare(pass == 0 ? image_sql : tile_sql);
    if (scope) st.bind_all(where.params);
    sqlite3_stmt* h = st.handle();
    while (st.step()) {
      std::optional<std::int64_t> id = int_at(h, 0);
      if (!id) continue;
      double score = 0;
      // Only core::Error from scoring skips the row; any other exception ends the search.
      try {
        StoredFingerprint fp;
        if (pass == 0) {
          fp = StoredFingerprint{text_at(h, 6), text_at(h, 7), text_at(h, 8),
                                 static_cast<double>(sqlite3_column_int64(h, 4)),
                                 static_cast<double>(sqlite3_column_int64(h, 5))};
        } else {
          // A tile is scored with its own width and height from columns 8 and 9, not those of the
          // image it was cut from.
          fp = StoredFingerprint{text_at(h, 10), text_at(h, 11), text_at(h, 12),
                                 static_cast<double>(sqlite3_column_int64(h, 8)),
                                 static_cast<double>(sqlite3_column_int64(h, 9))};
        }
        score = score_row(features, fp);
      } catch (const core::Error&) {
        continue;  // unreadable fingerprint: the row takes no part
      }
      offer(score, [&](PoolEntry& e) {
        e.id = *id;
        e.path = std::string(text_at(h, 1));
        e.name = std::string(text_at(h, 2));
        auto size = int_at(h, 3);
        auto w = int_at(h, 4);
        auto hh = int_at(h, 5);
        // Unlike an unreadable fingerprint, this is not skipped: the throw lies outside the try
        // above and ends the scan. It is checked only for rows that make it into the pool.
        if (!size || !w || !hh)
          throw core::Error(core::ErrorKind::database, "unreadable size in index row");
        e.file_size = *size;
        e.width = *w;
        e.height = *hh;
        if (pass == 1) {
          e.region = true;
          e.region_y = sqlite3_column_int64(h, 6);
          e.region_height = sqlite3_column_int64(h, 7);
        }
      });
    }
  }
  db.close();

  std::vector<PoolEntry> sorted;
  sorted.reserve(pool.size());
  // The queue gives up its lowest entry first, so the list comes out ascending and has to be
  // reversed.
  while (!pool.empty()) {
    sorted.push_back(pool.top());
    pool.pop();
  }
  std::reverse(sorted.begin(), sorted.end());  // highest (score, arrival) first

  std::vector<core::Json> results;
  std::vector<std::int64_t> taken;
  for (const auto& e : sorted) {
    double percent = score_percent(e.score);
    if (percent < min_score) continue;
    // Entries come best first, so the first one seen for an id is its best match and later ones
    // are dropped. The linear search stays short, as taken never grows beyond the limit.
    if (std::find(taken.begin(), taken.end(), e.id) != taken.end()) continue;
    taken.push_back(e.id);
    ResultFields f{e.id,        e.path,   e.name,     e.width,        e.height,
                   e.file_size, e.region, e.region_y, e.region_height};
    results.push_back(result_record(f, percent, mappings));
    if (static_cast<int>(results.size()) >= limit) break;
  }
  return results;
}

// Gives one result list per query, in query order, and the lists are there even when the scope or
// the index is empty. The limit is used as passed in; search_similar clamps it beforehand.
std::vector<std::vector<core::Json>> vectorized_search_many(
    const std::vector<const imaging::ImageFeatures*>& queries, int limit,
    const std::string& db_path, const std::vector<library::ShareMapping>& mappings,
    double min_score, const ScopePaths& scope_paths) {
  std::vector<std::vector<core::Json>> out(queries.size());
  ScopePaths scope = clean_scope(scope_paths);
  if (scope && scope->empty()) return out;
  SearchCache& cache = active_search_cache();
  // Holding this reference keeps the segments alive while records are made, even if another search
  // publishes a newer snapshot meanwhile.
  std::shared_ptr<const Snapshot> snap = cache.get(db_path);
  if (!snap || snap->live == 0) return out;
  std::vector<RankQuery> rq;
  rq.reserve(queries.size());
  for (const auto* f : queries) rq.push_back(make_rank_query(*f, limit, min_score));
  auto hits = rank_snapshot(*snap, rq, scope, cache.pool());
  for (std::size_t q = 0; q < hits.size(); ++q) {
    for (const auto& hit : hits[q]) {
      const Segment& seg = *snap->segments[hit.seg];
      std::size_t i = hit.slot;
      // Sizes come from the image fields, not the slot's own, so a tile hit reports the dimensions
      // of its whole image.
      ResultFields f{seg.ids[i],          seg.path(i),          seg.name(i),
                     seg.image_widths[i], seg.image_heights[i], seg.sizes[i],
                     seg.is_region(i),    seg.region_ys[i],     seg.region_heights[i]};
      out[q].push_back(result_record(f, score_percent(hit.score), mappings));
    }
  }
  return out;
}

std::vector<core::Json> vectorized_search(const imaging::ImageFeatures& features, int limit,
                                          const std::string& db_path,
                                          const std::vector<library::ShareMapping>& mappings,
                                          double min_score, const ScopePaths& scope_paths) {
  // One query always gives one list, even with no hits, so taking element 0 is valid.
  auto many = vectorized_search_many({&features}, limit, db_path, mappings, min_score, scope_paths);
  return std::move(many[0]);
}

// Tries the in-memory search first and, on any standard exception, logs it and answers the same
// request from the row scan. An error in the row scan itself reaches the caller.
std::vector<core::Json> search_similar(const imaging::ImageFeatures& features, int limit,
                                       const std::string& db_path,
                                       const std::vector<library::ShareMapping>& mappings,
                                       double min_score, const ScopePaths& scope_paths) {
  limit = clamp_search_limit(limit);
  ScopePaths scope = clean_scope(scope_paths);
  if (scope && scope->empty()) return {};
  try {
    return vectorized_search(features, limit, db_path, mappings, min_score, scope);
  } catch (const std::exception& e) {
    report_fallback(e);
  }
  return row_scan_search(features, limit, db_path, mappings, min_score, scope);
}

// Query 0 is the whole picture and query q is query_regions[q - 1], so q must not exceed the
// number of regions. Callers have to build their query list in that order.
void set_query_match_fields(core::Json& rec, std::size_t q,
                            const std::vector<imaging::RegionFeatures>& query_regions,
                            const imaging::ImageFeatures& whole_features) {
  if (q == 0) {
    rec["query_match_type"] = "whole";
    return;
  }
  const auto& tile = query_regions[q - 1];
  rec["query_match_type"] = "region";
  rec["query_region_index"] = tile.region_index;
  rec["query_region_label"] =
      region_match_label(tile.y, tile.height, static_cast<double>(whole_features.height));
}

// Runs the whole picture and each of its regions as separate queries and merges the answers into
// one list, keeping the best match for each image id and noting which query found it. Without
// regions it is a plain search_similar.
std::vector<core::Json> search_similar_multi(
    const std::vector<imaging::RegionFeatures>& query_regions,
    const imaging::ImageFeatures& whole_features, int limit, const std::string& db_path,
    const std::vector<library::ShareMapping>& mappings, double min_score,
    const ScopePaths& scope_paths) {
  if (query_regions.empty())
    return search_similar(whole_features, limit, db_path, mappings, min_score, scope_paths);
  limit = clamp_search_limit(limit);
  // Each query asks for more than the final limit because several may find the same image, which
  // then takes one place. A limit of 5 asks for 40 per query, or SEARCH_LIMIT_MAX if that is
  // lower, but never less than the limit.
  const int per_query = std::max(limit, std::min(SEARCH_LIMIT_MAX, limit * 8));

  // The whole picture has to come first: the position in this list is the q that
  // set_query_match_fields interprets.
  std::vector<const imaging::ImageFeatures*> queries{&whole_features};
  for (const auto& r : query_regions) queries.push_back(&r.features);

  ScopePaths scope = clean_scope(scope_paths);
  if (scope && scope->empty()) return {};
  auto query_fields = [&](core::Json& rec, std::size_t q) {
    set_query_match_fields(rec, q, query_regions, whole_features);
  };

  // In memory: merge the hits first and make records only for the ones returned.
  try {
    SearchCache& cache = active_search_cache();
    std::shared_ptr<const Snapshot> snap = cache.get(db_path);
    // An empty index is a normal answer, so it returns here without trying the row scan.
    if (!snap || snap->live == 0) return {};
    std::vector<RankQuery> rq;
    for (const auto* f : queries) rq.push_back(make_rank_query(*f, per_query, min_score));
    auto hits = rank_snapshot(*snap, rq, scope, cache.pool());
    struct Best {
      RankHit hit;
      double percent;
      std::size_t query;
    };
    std::vector<Best> best;
    // Maps an image id to its position in best. Positions hold during the merge because entries
    // are only appended or overwritten in place; the sort comes after the last look-up.
    std::unordered_map<std::int64_t, std::size_t> index_of;
    for (std::size_t q = 0; q < hits.size(); ++q)
      for (const auto& h : hits[q]) {
        std::int64_t id = snap->segments[h.seg]->ids[h.slot];
        if (id <= 0) continue;
        double percent = score_percent(h.score);
        auto it = index_of.find(id);
        if (it == index_of.end()) {
          index_of.emplace(id, best.size());
          best.push_back({h, percent, q});
        } else if (best[it->second].percent < percent) {
          best[it->second] = {h, percent, q};
        }
      }
    // The stable sort keeps images with equal percentages in the order they were first found, so
    // the same hits give the same list.
    std::stable_sort(best.begin(), best.end(),
                     [](const Best& a, const Best& b) { return a.percent > b.percent; });
    if (best.size() > static_cast<std::size_t>(limit)) best.resize(limit);
    std::vector<core::Json> out;
    for (const auto& b : best) {
      const Segment& seg = *snap->segments[b.hit.seg];
      std::size_t i = b.hit.slot;
      ResultFields f{seg.ids[i],          seg.path(i),          seg.name(i),
                     seg.image_widths[i], seg.image_heights[i], seg.sizes[i],
                     seg.is_region(i),    seg.region_ys[i],     seg.region_heights[i]};
      core::Json rec = result_record(f, b.percent, mappings);
      query_fields(rec, b.query);
      out.push_back(std::move(rec));
    }
    return out;
  } catch (const std::exception& e) {
    report_fallback(e);
  }
  // Fallback after an error in memory: each query does its own full scan, and the merge below
  // follows the same rules on finished records.
  std::vector<std::vector<core::Json>> answers;
  for (const auto* q : queries)
    answers.push_back(row_scan_search(*q, per_query, db_path, mappings, min_score, scope));

  std::vector<core::Json> candidates;
  std::unordered_map<std::int64_t, std::size_t> slot_of;
  for (std::size_t q = 0; q < answers.size(); ++q) {
    for (const auto& rec : answers[q]) {
      // A record without an id reads as 0 and is skipped, in line with the in-memory merge.
      std::int64_t id = rec.value("id", std::int64_t(0));
      if (id <= 0) continue;
      double score = rec.value("score", 0.0);
      auto it = slot_of.find(id);
      // The same tie rule as in memory: an equal score from a later query does not replace the
      // record already held.
      if (it != slot_of.end() && candidates[it->second]["score"].get<double>() >= score) continue;
      // Copied only once it is known to be kept; the query fields go on the copy, which takes over
      // the old position if the image was already listed.
      core::Json copy = rec;
      query_fields(copy, q);
      if (it != slot_of.end()) {
        candidates[it->second] = std::move(copy);
      } else {
        slot_of.emplace(id, candidates.size());
        candidates.push_back(std::move(copy));
      }
    }
  }
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const core::Json& a, const core::Json& b) {
                     return a["score"].get<double>() > b["score"].get<double>();
                   });
  // Cut only after merging and sorting, so a strong match from a late region query can still
  // displace weaker ones from earlier queries.
  if (candidates.size() > static_cast<std::size_t>(limit)) candidates.resize(limit);
  return candidates;
}

}  // namespace zuno::search
