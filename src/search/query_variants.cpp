// Mirror and quarter-turn forms of a query and their merged ranking.
#include "search/query_variants.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <iostream>
#include <thread>
#include <unordered_map>

#include "core/error.hpp"
#include "imaging/convert.hpp"
#include "imaging/decode.hpp"
#include "imaging/query_picture.hpp"
#include "imaging/resample.hpp"
#include "search/scoring.hpp"

namespace zuno::search {
namespace {

// The orientation tag (as cameras write it) whose correction is each variant's transform.
constexpr std::array<int, 7> ORIENTATION_OF_VARIANT = {2, 6, 3, 8, 7, 4, 5};

ScopePaths clean_scope(const ScopePaths& scope) {
  if (!scope) return std::nullopt;
  std::vector<std::string> kept;
  for (const auto& p : *scope)
    if (!p.empty()) kept.push_back(p);
  return kept;
}

}  // namespace

imaging::Image orient_query_image(const imaging::Image& image, std::size_t variant) {
  imaging::Image tagged = image;
  tagged.orientation = ORIENTATION_OF_VARIANT.at(variant);
  return imaging::apply_orientation(tagged);
}

QueryForms extract_query_forms_from_bytes(std::string_view bytes, bool with_variants) {
  QueryForms forms;
  if (!with_variants) {
    forms.plain = imaging::extract_query_features_from_bytes(bytes);
    return forms;
  }
  const imaging::QueryPicture query = imaging::decode_query_picture(bytes);
  const imaging::Image& upright = query.upright;
  // Every fingerprint looks at a picture of at most 96 pixels a side, so the turned and mirrored
  // forms are made from a reduced copy: the same fingerprints to within a bit or two, at a
  // fraction of the cost of seven full-size passes.
  imaging::Image reduced;
  const int long_side = std::max(upright.width, upright.height);
  if (long_side > QUERY_VARIANT_SOURCE_MAX_SIDE) {
    const double f = static_cast<double>(QUERY_VARIANT_SOURCE_MAX_SIDE) / long_side;
    reduced = imaging::resize_lanczos(upright, std::max(1, static_cast<int>(std::lround(upright.width * f))),
                                      std::max(1, static_cast<int>(std::lround(upright.height * f))));
  }
  const imaging::Image& source = reduced.empty() ? upright : reduced;
  forms.variants.resize(QUERY_VARIANT_NAMES.size());
  std::vector<std::exception_ptr> failures(QUERY_VARIANT_NAMES.size());
  {
    std::vector<std::jthread> workers;
    workers.reserve(QUERY_VARIANT_NAMES.size());
    for (std::size_t v = 0; v < QUERY_VARIANT_NAMES.size(); ++v) {
      workers.emplace_back([&, v] {
        try {
          forms.variants[v].name = QUERY_VARIANT_NAMES[v];
          auto& f = forms.variants[v].features;
          f = imaging::extract_features_from_image(orient_query_image(source, v));
          // The aspect term compares the true shape of the turned query.
          const bool turned = v == 1 || v == 3 || v == 4 || v == 6;  // a quarter turn either way
          f.width = turned ? upright.height : upright.width;
          f.height = turned ? upright.width : upright.height;
        } catch (...) {
          failures[v] = std::current_exception();
        }
      });
    }
    forms.plain = imaging::extract_features_and_regions(upright);
  }
  for (const auto& f : failures)
    if (f) std::rethrow_exception(f);
  return forms;
}

std::vector<core::Json> search_query_forms(const QueryForms& forms, int limit,
                                           const std::string& db_path,
                                           const std::vector<library::ShareMapping>& mappings,
                                           double min_score, const ScopePaths& scope_paths) {
  const auto& whole = forms.plain.features;
  const auto& tiles = forms.plain.regions;
  if (forms.variants.empty())
    return search_similar_multi(tiles, whole, limit, db_path, mappings, min_score, scope_paths);

  limit = clamp_search_limit(limit);
  ScopePaths scope = clean_scope(scope_paths);
  if (scope && scope->empty()) return {};
  // As for a tall query alone, each tile ranking looks deeper than the final limit.
  const int per_query = tiles.empty() ? limit : std::max(limit, std::min(SEARCH_LIMIT_MAX, limit * 8));

  std::vector<const imaging::ImageFeatures*> queries{&whole};
  for (const auto& r : tiles) queries.push_back(&r.features);
  const std::size_t first_variant = queries.size();
  for (const auto& v : forms.variants) queries.push_back(&v.features);

  std::vector<std::vector<core::Json>> answers;
  try {
    answers = vectorized_search_many(queries, per_query, db_path, mappings, min_score, scope);
  } catch (const std::exception& e) {
    std::cerr << "Traceback (vectorized search):\n" << core::exception_type_name(e) << ": "
              << e.what() << "\n";
    answers.clear();
    for (const auto* q : queries)
      answers.push_back(row_scan_search(*q, per_query, db_path, mappings, min_score, scope));
  }

  auto mark = [&](core::Json& rec, std::size_t q) {
    if (q >= first_variant) {
      if (!tiles.empty()) rec["query_match_type"] = "whole";
      rec["query_variant"] = std::string(forms.variants[q - first_variant].name);
    } else if (!tiles.empty()) {
      set_query_match_fields(rec, q, tiles, whole);
    }
  };

  // A turned or mirrored form ranks as if it scored VARIANT_RANK_MARGIN points less, so that at
  // equal or near-equal scores the plain match of the query comes first.
  struct Best {
    const core::Json* rec;
    double rank;
    std::size_t query;
  };
  std::vector<Best> best;
  std::unordered_map<std::int64_t, std::size_t> index_of;
  for (std::size_t q = 0; q < answers.size(); ++q) {
    for (const auto& rec : answers[q]) {
      const std::int64_t id = rec.value("id", std::int64_t(0));
      if (id <= 0) continue;
      const double rank = rec.value("score", 0.0) - (q >= first_variant ? VARIANT_RANK_MARGIN : 0.0);
      auto it = index_of.find(id);
      if (it == index_of.end()) {
        index_of.emplace(id, best.size());
        best.push_back({&rec, rank, q});
      } else if (best[it->second].rank < rank) {
        best[it->second] = {&rec, rank, q};
      }
    }
  }
  std::stable_sort(best.begin(), best.end(),
                   [](const Best& a, const Best& b) { return a.rank > b.rank; });
  if (best.size() > static_cast<std::size_t>(limit)) best.resize(static_cast<std::size_t>(limit));
  std::vector<core::Json> out;
  out.reserve(best.size());
  for (const auto& b : best) {
    core::Json rec = *b.rec;
    mark(rec, b.query);
    out.push_back(std::move(rec));
  }
  return out;
}

}  // namespace zuno::search
