// The `search` command: fingerprint one file, rank the index against it, print one line per hit.
#include "search/cli_search.hpp"

#include <cstdio>
#include <iostream>

#include "imaging/decode.hpp"
#include "imaging/features.hpp"
#include "library/share_mappings.hpp"
#include "search/crop_search.hpp"
#include "search/similar.hpp"

namespace zuno::search {

std::string format_cli_result_line(int rank, double score, std::string_view path) {
  // Only the rank and score go through this fixed buffer; the path is appended afterwards, so a
  // long one is never cut.
  char head[48];
  std::snprintf(head, sizeof head, "%02d. %5.1f%%  ", rank, score);
  return std::string(head) + std::string(path);
}

std::string format_cli_crop_box(const core::Json& box) {
  // A key absent from the box reads as 0 instead of throwing.
  return "  [局部 x=" + std::to_string(box.value("x", 0)) + " y=" + std::to_string(box.value("y", 0)) +
         " " + std::to_string(box.value("width", 0)) + "×" + std::to_string(box.value("height", 0)) + "]";
}

int run_cli_search(const std::string& image_path, int limit, const std::string& db_path) {
  imaging::ImageFeatures features;
  try {
    features = imaging::extract_features_from_path(image_path);
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
  std::vector<library::ShareMapping> mappings;
  // The mapping is looked up from the query's own location; without one the list stays empty and
  // the search still runs.
  if (auto m = library::find_share_mapping(image_path)) mappings.push_back(*m);
  std::vector<core::Json> results;
  try {
    results = search_similar(features, limit, db_path, mappings, 0, std::nullopt);
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
  try {
    const std::string bytes = imaging::read_image_file(image_path);
    // Must run before ranks are given out: it may replace a whole-picture result with a better
    // crop of the same image, append others, re-sort and cut to the limit. Here the minimum score
    // of 0 and the absent scope filter nothing out.
    merge_crop_hits(results, bytes, features, limit, db_path, mappings, 0, std::nullopt);
  } catch (const std::exception&) {
    // A file that fingerprinted but cannot be read again simply has no crop hits.
  }
  std::string out;
  for (std::size_t i = 0; i < results.size(); ++i) {
    // Rank is the position in the merged order, so index 0 prints as "01.".
    out += format_cli_result_line(static_cast<int>(i) + 1, results[i]["score"].get<double>(),
                                  results[i]["path"].get<std::string>());
    // merge_crop_hits sets this key on the records it writes.
    if (auto box = results[i].find("crop_box"); box != results[i].end()) out += format_cli_crop_box(*box);
    out += '\n';
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
  return 0;
}

}  // namespace zuno::search
