// Small index databases written straight through SQL, so tests control every stored value.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "index/database.hpp"
#include "settings/data_dir.hpp"

namespace zuno::search::testing {

// Only the path is required. Rows built with the defaults share one fingerprint, so a test about
// ranking has to set the hashes or colour itself.
struct Row {
  Row(std::string p, std::string ph = "0000000000000000", std::string dh = "0000000000000000",
      std::string color = "", int w = 100, int h = 100, long long size = 1000)
      : path(std::move(p)),
        phash(std::move(ph)),
        dhash(std::move(dh)),
        color_json(std::move(color)),
        width(w),
        height(h),
        file_size(size) {}
  std::string path;
  std::string phash;
  std::string dhash;
  std::string color_json;  // "" = uniform
  int width;
  int height;
  long long file_size;
};

// There is no x field because add_tiles stores 0 for it: tiles differ in their vertical position.
struct Tile {
  int region_index = 0;
  int y = 0;
  int width = 100;
  int height = 100;
  std::string phash = "0000000000000000";
  std::string dhash = "0000000000000000";
  std::string color_json;
};

// Owns a scratch directory and an open index database inside it; both go away with the object.
class TempIndex {
 public:
  TempIndex() {
    static int counter = 0;
    // The process id separates test programs running in parallel, and the counter separates
    // instances within one. A reused process id could meet an old directory, so it is removed
    // before use.
    dir_ = std::filesystem::temp_directory_path() /
           ("zuno-search-test-" + std::to_string(::getpid()) + "-" + std::to_string(++counter));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    settings::set_data_dir_for_tests(dir_ / "data");
    db_path_ = (dir_ / "index.sqlite3").string();
    db_ = index::connect_db(db_path_);
  }
  ~TempIndex() {
    // The database is closed first because some platforms refuse to delete open files. The
    // error_code overload reports failure without throwing, since an exception leaving a
    // destructor would end the program.
    db_.close();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  const std::string& db_path() const { return db_path_; }
  const std::filesystem::path& dir() const { return dir_; }
  index::Db& db() { return db_; }

  std::int64_t add(const Row& r, double indexed_at = 0) {
    auto st = db_.prepare(
        "INSERT INTO images (path, name, file_size, mtime_ns, width, height, phash, dhash, "
        "color_json, indexed_at) VALUES (?, ?, ?, 0, ?, ?, ?, ?, ?, ?)");
    // Both separators are accepted. Without any, find_last_of returns npos, and adding 1 wraps to
    // 0, so the whole path becomes the name.
    std::string name = r.path.substr(r.path.find_last_of("/\\") + 1);
    st.bind(1, r.path).bind(2, name).bind(3, static_cast<std::int64_t>(r.file_size));
    st.bind(4, r.width).bind(5, r.height).bind(6, r.phash).bind(7, r.dhash);
    st.bind(8, r.color_json.empty() ? uniform_color() : r.color_json);
    // Zero or less means "use the next tick", so such a time cannot be stored through this method.
    st.bind(9, indexed_at > 0 ? indexed_at : next_time());
    st.run();
    // Pass this id to add_tiles to attach tiles to the image.
    return db_.last_insert_rowid();
  }

  void add_tiles(std::int64_t image_id, const std::string& path, const std::vector<Tile>& tiles,
                 double indexed_at = 0) {
    // Read once, so the tiles of one call share a timestamp. The path is stored as given and is
    // not checked against image_id.
    double at = indexed_at > 0 ? indexed_at : next_time();
    for (const auto& t : tiles) {
      auto st = db_.prepare(
          "INSERT INTO image_regions (image_id, path, region_index, x, y, width, height, phash, "
          "dhash, color_json, indexed_at) VALUES (?, ?, ?, 0, ?, ?, ?, ?, ?, ?, ?)");
      st.bind(1, image_id).bind(2, path).bind(3, t.region_index).bind(4, t.y).bind(5, t.width);
      st.bind(6, t.height).bind(7, t.phash).bind(8, t.dhash);
      st.bind(9, t.color_json.empty() ? uniform_color() : t.color_json).bind(10, at);
      st.run();
    }
  }

  void exec(const std::string& sql) { db_.exec(sql); }

  static std::string uniform_color() {
    std::string s = "[";
    for (int i = 0; i < 64; ++i) s += (i ? ",0.015625" : "0.015625");
    return s + "]";
  }

  // Moves forward by one on each call, so rows added without a time get strictly increasing ones
  // in insertion order, independent of the real clock.
  double next_time() { return clock_ += 1.0; }

 private:
  std::filesystem::path dir_;
  std::string db_path_;
  index::Db db_;
  double clock_ = 1700000000.0;
};

inline std::string hex64(std::uint64_t v) {
  // Sixteen digits plus the terminator. Leading zeros are kept, so 255 becomes 00000000000000ff.
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v));
  return buf;
}

// A histogram of 64 shares in the stored six-decimal form, concentrated on a few bins.
inline std::string random_color(std::mt19937_64& rng) {
  std::vector<double> v(64, 0.0);
  std::uniform_int_distribution<int> bin(0, 63);
  std::uniform_real_distribution<double> w(0.0, 1.0);
  double total = 0;
  // Six draws may hit the same bin more than once. Adding instead of assigning keeps the bins
  // equal to total, so the shares sum to 1 apart from six-decimal rounding.
  for (int k = 0; k < 6; ++k) {
    double x = w(rng);
    v[bin(rng)] += x;
    total += x;
  }
  std::string s = "[";
  for (int i = 0; i < 64; ++i) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%s%.6f", i ? "," : "", v[i] / total);
    s += buf;
  }
  return s + "]";
}

// A hash near `base`: `flips` random bits changed.
inline std::uint64_t near_hash(std::mt19937_64& rng, std::uint64_t base, int flips) {
  std::uniform_int_distribution<int> bit(0, 63);
  // A bit drawn twice flips back, so flips is an upper limit on the distance: 3 flips leave a
  // distance of 3 or 1. The cast matters because shifting a plain int by up to 63 would be
  // undefined.
  for (int i = 0; i < flips; ++i) base ^= std::uint64_t(1) << bit(rng);
  return base;
}

}  // namespace zuno::search::testing
