// Crop search: pieces of library pictures found with their box through a real server, the
// answers of other queries unchanged, the crop rows of the index and the command line's box.
#include "search/crop_search.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "core/fs.hpp"
#include "core/process_io.hpp"
#include "imaging/convert.hpp"
#include "imaging/crop_features.hpp"
#include "index/crop_index.hpp"
#include "index/database.hpp"
#include "index/index_run.hpp"
#include "search/cli_search.hpp"
#include "service/endpoint_test_support.hpp"
#include "support/crop_pictures.hpp"

namespace zuno::testing {
namespace {

using core::Json;

class CropSearch : public ::testing::Test {
 protected:
  // Each test starts with eight indexed pictures: picture.png, page.jpg and six others. Each is
  // made from its own seed, so a hit on the wrong file cannot be explained by equal content. The
  // long page is stored as a JPEG, so its stored pixels are not exactly those of page_.
  void SetUp() override {
    cookie_ = svc_.sign_in();
    lib_ = svc_.library().string();
    picture_ = textured_picture(800, 600, 11);
    std::vector<imaging::Image> parts;
    for (unsigned s = 0; s < 5; ++s) parts.push_back(textured_picture(600, 520, 100 + s));
    page_ = stacked(parts);
    write_png(svc_.library() / "picture.png", picture_);
    core::write_file(svc_.library() / "page.jpg", imaging::encode_jpeg(page_, 90, false));
    for (unsigned s = 0; s < 6; ++s)
      write_png(svc_.library() / "others" / ("other" + std::to_string(s) + ".png"),
                textured_picture(640, 480, 200 + s));
    index_roots(svc_, {lib_});
  }

  // Posts the query as a form upload. EXPECT is used because a GoogleTest ASSERT cannot leave a
  // function that returns a value; a failed request therefore still goes on to the parsing of its
  // body.
  Json search(const std::string& bytes, std::vector<FormField> fields = {}) {
    auto r = post_search(svc_, cookie_, bytes, std::move(fields), "query.jpg");
    EXPECT_EQ(r.status, 200) << r.body;
    return body_json(r);
  }

  // Opens a connection of its own, so it counts just what others have committed. The one result
  // row has to be stepped to before it is read.
  std::int64_t crop_rows() {
    index::Db db = index::connect_db(svc_.db_path());
    auto st = db.prepare("SELECT COUNT(*) FROM image_crops");
    st.step();
    return st.int64(0);
  }

  ServiceFixture svc_;
  std::string cookie_, lib_;
  imaging::Image picture_, page_;
};

TEST_F(CropSearch, PiecesFindTheirPictureWithTheBox) {
  // The box is given in pixels of the stored picture; the scale applies to the query cut from it.
  // The band spans the full 600 pixels of the page, the rectangle leaves space on both sides.
  struct Case {
    const char* what;
    const imaging::Image* source;
    std::string file;
    int x, y, w, h;
    double scale;
    bool full_width;
  } cases[] = {
      {"band of the long page", &page_, "page.jpg", 0, 930, 600, 700, 0.8, true},
      {"rectangle of the picture", &picture_, "picture.png", 180, 120, 420, 330, 0.9, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string query = crop_query(*c.source, c.x, c.y, c.w, c.h, c.scale);
    Json a = search(query);
    ASSERT_FALSE(a["results"].empty()) << a.dump();
    const Json& top = a["results"][0];
    EXPECT_EQ(top["path"], lib_ + "/" + c.file);
    EXPECT_EQ(top["query_match_type"], "crop");
    EXPECT_EQ(top["match_type"], "crop");
    EXPECT_GE(top["score"].get<double>(), 80.0);
    // The box must come back in pixels of the library picture, not of the shrunken query. For the
    // band that allows 30 pixels for x, 35 for y, 36 for the width and 42 for the height.
    const Json& box = top["crop_box"];
    EXPECT_NEAR(box["x"].get<int>(), c.x, c.w * 0.05);
    EXPECT_NEAR(box["y"].get<int>(), c.y, c.h * 0.05);
    EXPECT_NEAR(box["width"].get<int>(), c.w, c.w * 0.06);
    EXPECT_NEAR(box["height"].get<int>(), c.h, c.h * 0.06);
    const std::string label = top["region_label"];
    // rfind with position 0 can match just at the start, so this is a prefix test.
    EXPECT_EQ(label.rfind("局部命中 ", 0), 0u) << label;
    // The horizontal part of the label, marked 横, is left out when the piece spans the full width.
    EXPECT_EQ(label.find("横") == std::string::npos, c.full_width) << label;
    EXPECT_EQ(top["width"], c.source->width);
    EXPECT_EQ(top["height"], c.source->height);

    // Turned off, the answer is the one without crop search.
    Json off = search(query, {{"crops", "0"}});
    // The key may be absent in an ordinary hit, hence the lookup with a default.
    for (const auto& r : off["results"]) {
      EXPECT_FALSE(r.contains("crop_box"));
      EXPECT_NE(r.value("query_match_type", ""), "crop");
    }
  }
}

// A JPEG file whose EXIF tag turns the stored pixels upright: `upright` stored turned back,
// with the tag (6: turn a quarter clockwise to show).
std::string jpeg_turned_by_exif(const imaging::Image& upright) {
  // A copy, because the caller goes on to cut its query from the upright picture.
  imaging::Image stored = upright;
  stored.orientation = 8;  // the inverse turn
  stored = imaging::apply_orientation(stored);
  const std::string plain = imaging::encode_jpeg(stored, 90, false);
  const unsigned char tiff[] = {'E', 'x', 'i', 'f', 0, 0, 'I', 'I', 42, 0, 8, 0, 0, 0, 1, 0,
                                0x12, 0x01, 3, 0, 1, 0, 0, 0, 6, 0, 0, 0, 0, 0, 0, 0};
  std::string app1 = "\xff\xe1";
  // The segment length is two bytes with the high one first, and it counts itself: 32 + 2 = 34.
  // The high byte is a fixed zero, so the block may hold at most 253 bytes.
  app1.push_back(static_cast<char>(0));
  app1.push_back(static_cast<char>(sizeof(tiff) + 2));
  // The length is passed because the block contains zero bytes, at which a plain C string would
  // end.
  app1.append(reinterpret_cast<const char*>(tiff), sizeof(tiff));
  // The segment goes right after the two-byte start marker of the JPEG, ahead of the segments the
  // encoder wrote.
  return plain.substr(0, 2) + app1 + plain.substr(2);
}

TEST_F(CropSearch, PieceOfAPictureTurnedByExifIsBoxedUpright) {
  // Square, so that only the tag tells the stored pixels from the upright picture.
  const imaging::Image upright = textured_picture(720, 720, 31);
  core::write_file(svc_.library() / "turned.jpg", jpeg_turned_by_exif(upright));
  // The fixture has indexed the folder already; this second run picks up the added file.
  index_roots(svc_, {lib_});
  // Given in the upright picture. In the stored pixels, turned a quarter anticlockwise, the same
  // piece would start at x = 80 and y = 720 - 300 - 380 = 40, well outside the tolerances of 19
  // and 15 pixels, so a box that was not turned would fail.
  const int x = 300, y = 80, w = 380, h = 300;
  Json a = search(crop_query(upright, x, y, w, h, 0.85));
  ASSERT_FALSE(a["results"].empty()) << a.dump();
  const Json& top = a["results"][0];
  EXPECT_EQ(top["path"], (svc_.library() / "turned.jpg").string());
  EXPECT_EQ(top["match_type"], "crop");
  EXPECT_GE(top["score"].get<double>(), 80.0);
  const Json& box = top["crop_box"];
  EXPECT_NEAR(box["x"].get<int>(), x, w * 0.05);
  EXPECT_NEAR(box["y"].get<int>(), y, h * 0.05);
  EXPECT_NEAR(box["width"].get<int>(), w, w * 0.06);
  EXPECT_NEAR(box["height"].get<int>(), h, h * 0.06);
}

TEST_F(CropSearch, OtherQueriesAreAnsweredAsWithoutCrops) {
  // The copy is the whole picture at 0.7 of its size, so the ordinary search can find it by
  // itself. The absent picture has a seed that the library does not use.
  const std::string copy = imaging::encode_jpeg(
      imaging::resize_lanczos(picture_, 560, 420), 80, false);
  const std::string absent = imaging::encode_jpeg(textured_picture(700, 500, 999), 85, false);
  for (const std::string* q : {&copy, &absent}) {
    // With 0 the weak hits are compared as well, with 80 just the strong ones; the lists must be
    // equal either way, including order and scores.
    for (const char* min_score : {"0", "80"}) {
      Json on = search(*q, {{"min_score", min_score}});
      Json off = search(*q, {{"min_score", min_score}, {"crops", "0"}});
      EXPECT_EQ(on["results"], off["results"]) << min_score;
    }
  }
  EXPECT_EQ(search(copy)["results"][0]["path"], lib_ + "/picture.png");
}

TEST_F(CropSearch, CropRowsAreFilledByTheNextNewOnlyRunAndGoWithThePicture) {
  // One crop row for each picture: picture.png, page.jpg and the six others.
  EXPECT_EQ(crop_rows(), 8);
  {
    // An index made by a build without the crop index: the table is missing (connect_db makes it
    // empty again).
    index::Db db = index::connect_db(svc_.db_path());
    db.exec("DROP TABLE image_crops");
  }
  EXPECT_EQ(crop_rows(), 0);
  // No picture is new, so indexed is 0, and yet the run has to fill in the missing crop rows.
  Json result = index::index_new_images(std::vector<std::string>{lib_}, svc_.db_path());
  EXPECT_EQ(result.value("indexed", -1), 0) << result.dump();
  EXPECT_EQ(crop_rows(), 8);
  // The count alone would also accept useless rows, so a piece of the page, rows 1500 to 1920, is
  // searched for as well.
  const std::string band = crop_query(page_, 0, 1500, 600, 420, 0.7);
  EXPECT_EQ(search(band)["results"][0]["path"], lib_ + "/page.jpg");

  // The picture's rows go, its crop row with them.
  std::filesystem::remove(svc_.library() / "page.jpg");
  index_roots(svc_, {lib_});
  EXPECT_EQ(crop_rows(), 7);
  index::Db db = index::connect_db(svc_.db_path());
  // Finds crop rows whose picture is gone. The count of 7 alone would not show whether the right
  // row was removed.
  auto orphans = db.prepare(
      "SELECT COUNT(*) FROM image_crops WHERE image_id NOT IN (SELECT id FROM images)");
  orphans.step();
  EXPECT_EQ(orphans.int64(0), 0);
  index::delete_image_rows(db, lib_ + "/picture.png");
  // Needed before counting: crop_rows reads through another connection and would still see the
  // deleted row.
  db.commit();
  EXPECT_EQ(crop_rows(), 6);
}

// Every row a statement gives, its columns joined, read with the bare SQLite interface.
std::vector<std::string> raw_rows(sqlite3* db, const char* sql) {
  // Stays null if the statement cannot be prepared. The loop checks for that, and finalizing a
  // null statement does nothing, so a failure ends in an empty list.
  sqlite3_stmt* st = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, sql, -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  std::vector<std::string> rows;
  while (st && sqlite3_step(st) == SQLITE_ROW) {
    std::string row;
    for (int c = 0; c < sqlite3_column_count(st); ++c) {
      const auto* t = sqlite3_column_text(st, c);
      // A NULL column comes back as a null pointer. The text is copied here because SQLite may
      // reuse its buffer at the next step.
      row += (t ? reinterpret_cast<const char*>(t) : "NULL") + std::string("|");
    }
    rows.push_back(std::move(row));
  }
  sqlite3_finalize(st);
  return rows;
}

TEST_F(CropSearch, LandedDatabaseIsFilledByTheNextNewOnlyRunAndOlderBuildsStillReadIt) {
  // What a build without the crop index reads, as it reads it.
  const char* images_sql =
      "SELECT id, path, name, file_size, width, height, phash, dhash, color_json FROM images "
      "ORDER BY id";
  const char* tiles_sql =
      "SELECT r.id, r.image_id, r.path, r.y, r.width, r.height, r.phash, r.dhash, r.color_json, "
      "i.name, i.file_size, i.width, i.height FROM image_regions r JOIN images i ON i.id = "
      "r.image_id ORDER BY r.id";
  sqlite3* raw = nullptr;
  // This connection stays open during the index run below. raw_rows finalizes each statement it
  // makes, so no open read is left to stand in the way of the writer.
  ASSERT_EQ(sqlite3_open_v2(svc_.db_path().c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  const auto images = raw_rows(raw, images_sql);
  const auto tiles = raw_rows(raw, tiles_sql);
  ASSERT_EQ(images.size(), 8u);
  ASSERT_FALSE(tiles.empty());
  // The rows an earlier build of the crop index wrote: another version of the points.
  ASSERT_EQ(sqlite3_exec(raw, "UPDATE image_crops SET version = version - 1, points = X''", nullptr,
                         nullptr, nullptr),
            SQLITE_OK);

  // Rows of another version must be rewritten even though the table is there and has a row for
  // each picture; a check for missing rows would pass over them.
  Json result = index::index_new_images(std::vector<std::string>{lib_}, svc_.db_path());
  EXPECT_EQ(result.value("indexed", -1), 0) << result.dump();
  const std::string current = "SELECT COUNT(*) FROM image_crops WHERE version = " +
                              std::to_string(imaging::CROP_SIGNATURE_VERSION);
  // Each column is followed by a bar, so a count of eight reads as "8|".
  EXPECT_EQ(raw_rows(raw, current.c_str()), std::vector<std::string>{"8|"});
  // Filling the crop rows must leave the picture and region tables as they were, down to the ids.
  EXPECT_EQ(raw_rows(raw, images_sql), images);
  EXPECT_EQ(raw_rows(raw, tiles_sql), tiles);
  const std::string band = crop_query(page_, 0, 1200, 600, 500, 0.75);
  Json found = search(band);
  ASSERT_FALSE(found["results"].empty());
  EXPECT_EQ(found["results"][0]["path"], lib_ + "/page.jpg");

  // An older build opens it with the schema it knows (every statement a no-op here), reads it and
  // removes a deleted picture the way it does, knowing nothing of its crop row.
  for (const char* sql : {
           "CREATE TABLE IF NOT EXISTS images (id INTEGER PRIMARY KEY AUTOINCREMENT, path TEXT NOT "
           "NULL UNIQUE, name TEXT NOT NULL, file_size INTEGER NOT NULL, mtime_ns INTEGER NOT NULL, "
           "width INTEGER NOT NULL, height INTEGER NOT NULL, phash TEXT NOT NULL, dhash TEXT NOT "
           "NULL, color_json TEXT NOT NULL, indexed_at REAL NOT NULL)",
           "CREATE INDEX IF NOT EXISTS idx_images_path ON images(path)",
           "CREATE TABLE IF NOT EXISTS app_meta (key TEXT PRIMARY KEY, value TEXT)",
       })
    EXPECT_EQ(sqlite3_exec(raw, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sql;
  EXPECT_EQ(raw_rows(raw, images_sql), images);
  EXPECT_EQ(raw_rows(raw, tiles_sql), tiles);
  const std::string page = lib_ + "/page.jpg";
  std::filesystem::remove(page);
  // The region rows go before the picture they belong to. Neither statement touches image_crops,
  // so the page's crop row is left without a picture.
  for (const char* sql : {"DELETE FROM image_regions WHERE path = ?", "DELETE FROM images WHERE path = ?"}) {
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(raw, sql, -1, &st, nullptr), SQLITE_OK);
    sqlite3_bind_text(st, 1, page.c_str(), -1, SQLITE_TRANSIENT);
    EXPECT_EQ(sqlite3_step(st), SQLITE_DONE);
    sqlite3_finalize(st);
  }
  sqlite3_close(raw);

  // The crop row left behind answers nothing and goes with the next full run.
  const Json after = search(band);
  // The crop row of the page still matches the band, but it no longer has a picture row, so the
  // page must not appear among the results.
  for (const auto& r : after["results"]) EXPECT_NE(r["path"], page);
  // Still eight: the search passes over the stray row and does not delete it. The full run that
  // follows brings the count to 7.
  EXPECT_EQ(crop_rows(), 8);
  index_roots(svc_, {lib_});
  EXPECT_EQ(crop_rows(), 7);
}

TEST_F(CropSearch, CommandLinePrintsTheBox) {
  // Lies beside the library folder, not in it, so the query cannot turn up as a picture of its
  // own.
  const auto query = svc_.library().parent_path() / "band.jpg";
  core::write_file(query, crop_query(page_, 0, 700, 600, 600, 0.75));
  // Runs the built program as a separate process on the same database, so argument handling and
  // printing are covered too.
  auto run = core::run_process_capture(
      {ZUNO_EXE_PATH, "--db", svc_.db_path(), "search", query.string(), "--limit", "3"}, 120);
  ASSERT_EQ(run.result.exit_code, 0) << run.err;
  // The best hit is printed first. If there is no line break, find gives npos and the whole output
  // is taken.
  const std::string first = run.out.substr(0, run.out.find('\n'));
  EXPECT_NE(first.find(lib_ + "/page.jpg  [局部 x="), std::string::npos) << run.out;
}

TEST(CropCanvas, EachPixelIsTheMeanOfThePicturePixelsWhoseCentresFallInIt) {
  for (auto [w, h] : {std::pair{1203, 901}, std::pair{300, 2000}, std::pair{256, 64}, std::pair{100, 90}}) {
    SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
    const imaging::Image picture = textured_picture(w, h, static_cast<unsigned>(w + h));
    // Fed in uneven strips, as a decoder hands them on.
    imaging::CropCanvasBuilder builder(w, h);
    // The strips are 1 and 6 rows high in turn: y = 0 gives 1 row, y = 1 gives 1 + 5 = 6, and y =
    // 7 gives 1 again. The height is at least 1, so the loop moves on, and min cuts the last strip
    // to the rows that are left.
    for (int y = 0; y < h;) {
      const int n = std::min(h - y, 1 + (y % 7) * 5);
      builder.add_rows(imaging::crop_image(picture, 0, y, w, n));
      y += n;
    }
    const imaging::Image canvas = builder.finish();
    const auto [cw, ch] = imaging::crop_canvas_size(w, h);
    ASSERT_EQ(canvas.width, cw);
    ASSERT_EQ(canvas.height, ch);
    std::vector<std::uint64_t> sums(static_cast<std::size_t>(cw) * ch * 3, 0), counts(static_cast<std::size_t>(cw) * ch, 0);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        // Maps the centre of a pixel, hence the half. With 4 pixels on 2 cells the centres land at
        // 0.25, 0.75, 1.25 and 1.75, so each cell gets two. min keeps a rounding error at the far
        // edge inside the canvas.
        const int ox = std::min(cw - 1, static_cast<int>((x + 0.5) * cw / w));
        const int oy = std::min(ch - 1, static_cast<int>((y + 0.5) * ch / h));
        const std::size_t o = static_cast<std::size_t>(oy) * cw + ox;
        ++counts[o];
        for (int c = 0; c < 3; ++c) sums[o * 3 + c] += picture.row(y)[3 * x + c];
      }
    // Wrong values are counted, so a fault shows as one number instead of thousands of failure
    // messages.
    int wrong = 0;
    for (std::size_t o = 0; o < counts.size(); ++o)
      for (int c = 0; c < 3; ++c) {
        const std::uint64_t n = counts[o];
        // Holds as long as the canvas is no larger than the picture in either direction; it also
        // keeps the division below from dividing by zero.
        ASSERT_GT(n, 0u);
        // Adding n / 2 first rounds halves up: a sum of 7 over 2 pixels gives (7 + 1) / 2 = 4.
        if (canvas.data[o * 3 + c] != (sums[o * 3 + c] + n / 2) / n) ++wrong;
      }
    EXPECT_EQ(wrong, 0);
    // Building from the whole picture at once must give the same bytes as the strips, so both ways
    // lead to equal crop features.
    EXPECT_EQ(imaging::crop_canvas_from_image(picture).data, canvas.data);
  }
}

TEST(CropRegionLabel, PlaceInThePicture) {
  // The arguments are the box, then the size of the picture. From 1000 / 4000 to 2000 / 4000 is
  // 25% to 50% of the height, and the full width of 600 leaves out the horizontal part.
  EXPECT_EQ(search::crop_region_label(0, 1000, 600, 1000, 600, 4000), "局部命中 25%-50%");
  // Across, 100 / 1000 to 500 / 1000 gives 10% to 50%; down, 300 / 1200 to 600 / 1200 gives 25% to
  // 50%.
  EXPECT_EQ(search::crop_region_label(100, 300, 400, 300, 1000, 1200),
            "局部命中 横 10%-50% · 纵 25%-50%");
  // An unknown picture size of 0 leaves no percentages to work out, so just the prefix remains.
  EXPECT_EQ(search::crop_region_label(0, 0, 10, 10, 0, 0), "局部命中");
  EXPECT_EQ(search::format_cli_crop_box(Json{{"x", 1}, {"y", 2}, {"width", 30}, {"height", 40}}),
            "  [局部 x=1 y=2 30×40]");
}

}  // namespace
}  // namespace zuno::testing
