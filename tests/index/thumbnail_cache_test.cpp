// Thumbnails in the cache roots and the clean-up of stale cache files.
#include "index/thumbnail_cache.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <thread>

#include "core/fs.hpp"
#include "core/text.hpp"
#include "imaging/convert.hpp"
#include "imaging/encode.hpp"
#include "imaging/open_image.hpp"
#include "index/index_items.hpp"
#include "library/cache_names.hpp"
#include "library/location_fakes.hpp"
#include "settings/runtime_log.hpp"

namespace zuno::index {
namespace {

namespace fs = std::filesystem;
using library::testing::write_file;

// Pictures go under dir_/lib and thumbnails under dir_/data/preview-cache/thumbs. A listing of the
// thumbs folder therefore shows what the cache code wrote there, including temporary files it left
// behind, without the source pictures.
class ThumbnailCache : public library::testing::TempDirTest {
 protected:
  // A picture of the given size with a gradient, so that the thumbnail is not trivial.
  fs::path write_picture(const std::string& name, int width, int height) {
    imaging::Image image = imaging::make_image(width, height, imaging::PixelMode::RGB);
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        std::uint8_t* p = image.row(y) + x * 3;
        // The integer division keeps the value below 255: with width 300 the last column gives 299
        // * 255 / 300 = 254, so the cast does not wrap.
        p[0] = static_cast<std::uint8_t>(x * 255 / width);
        p[1] = static_cast<std::uint8_t>(y * 255 / height);
        p[2] = 90;
      }
    }
    const fs::path path = dir_ / "lib" / name;
    fs::create_directories(path.parent_path());
    core::write_file(path, imaging::encode_jpeg(image, 90, false));
    return path;
  }

  // A PNG whose left half is fully transparent and whose right half is opaque red.
  fs::path write_half_transparent_png(const std::string& name, int width, int height) {
    // The transparent half carries the same red as the opaque half. Code that dropped the alpha
    // channel without blending would show red on the left, which the tests would notice.
    imaging::Image image = imaging::make_image(width, height, imaging::PixelMode::RGBA);
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        std::uint8_t* p = image.row(y) + x * 4;
        p[0] = 200;
        p[1] = 30;
        p[2] = 60;
        p[3] = x < width / 2 ? 0 : 255;
      }
    }
    const fs::path path = dir_ / "lib" / name;
    fs::create_directories(path.parent_path());
    core::write_file(path, imaging::encode_png(image, 1));
    return path;
  }

  // The cache name is built from path, size and modification time, so the stat must be taken after
  // the picture is written. Writing the picture again would lead to a different name.
  static FileStat stat_of(const fs::path& path) { return stat_file(path.string()); }

  fs::path thumbs_dir() const { return dir_ / "data" / "preview-cache" / "thumbs"; }

  // Each line of the runtime log is parsed as one JSON record, and lines that do not parse are
  // skipped. If the log cannot be opened, the loop does not run and the list stays empty.
  std::vector<core::Json> log_records() const {
    std::vector<core::Json> records;
    std::ifstream in(settings::runtime_log_path());
    for (std::string line; std::getline(in, line);) {
      if (auto record = core::json_parse(line)) records.push_back(*record);
    }
    return records;
  }

  // The clock is the file system's own, because last_write_time expects its epoch. A time from
  // system_clock would be a different type.
  static void set_age(const fs::path& path, std::chrono::minutes age) {
    fs::last_write_time(path, fs::file_time_type::clock::now() - age);
  }
};

TEST(ThumbnailSize, FitsIntoTheBoxKeepingTheAspect) {
  // The box is 420 by 360 and the tighter side sets the scale. 4000x1000 is scaled by 420/4000 =
  // 0.105 to 420x105, and 1000x4000 by 360/4000 = 0.09 to 90x360. Pictures that already fit keep
  // their size. For 5000x1 the height would be 0.084, so it is held at 1. For 1000x999 the width
  // comes to 360.36 and ends as 360.
  const struct {
    int width, height, out_width, out_height;
  } cases[] = {
      {4000, 1000, 420, 105}, {300, 200, 300, 200}, {1000, 4000, 90, 360},
      {420, 360, 420, 360},   {5000, 1, 420, 1},    {1000, 999, 360, 360},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(thumbnail_size(c.width, c.height), std::make_pair(c.out_width, c.out_height))
        << c.width << "x" << c.height;
  }
}

// The JPEG segments before the scan: marker byte → payload (the first of each kind).
std::map<int, std::string> jpeg_segments(const std::string& bytes) {
  std::map<int, std::string> segments;
  // The first two bytes are the start-of-image marker, which has no length field.
  std::size_t at = 2;
  // Requiring four more bytes keeps the marker and length reads in range, and also the start of
  // the substr below, which would throw past the end.
  while (at + 4 <= bytes.size() && static_cast<unsigned char>(bytes[at]) == 0xFF) {
    const int marker = static_cast<unsigned char>(bytes[at + 1]);
    // The length is big-endian. The casts matter where char is signed: a byte of 0xFF would
    // otherwise count as -1.
    const std::size_t length = static_cast<unsigned char>(bytes[at + 2]) * 256u +
                               static_cast<unsigned char>(bytes[at + 3]);
    // The length includes its own two bytes, so the payload is length - 2 long and the next marker
    // lies 2 + length further on. emplace leaves an existing entry alone, which is how the first
    // segment of a kind wins.
    segments.emplace(marker, bytes.substr(at + 4, length - 2));
    // Compressed picture data follows the scan header without length fields, so the walk cannot go
    // on from here.
    if (marker == 0xDA) break;
    at += 2 + length;
  }
  return segments;
}

TEST_F(ThumbnailCache, ThumbnailsAreBaselineJpegsOfQuality86WithOwnHuffmanTables) {
  const fs::path picture = write_picture("photo.jpg", 900, 700);
  const FileStat st = stat_of(picture);
  // A true result means that this call wrote the file; without it the read below would have
  // nothing to check.
  ASSERT_TRUE(ensure_cached_thumbnail(picture.string(), st));
  const auto bytes =
      core::read_file(library::thumbnail_path(picture.string(), st.size, st.mtime_ns));
  ASSERT_TRUE(bytes);
  const auto segments = jpeg_segments(*bytes);
  EXPECT_TRUE(segments.count(0xC0));  // baseline frame
  // 0xC2 marks a progressive frame.
  EXPECT_FALSE(segments.count(0xC2));
  // Quality 86 scales the standard luminance table by 28 %: 16, 11, 12 become 4, 3, 3.
  ASSERT_TRUE(segments.count(0xDB));
  // The table is stored in zigzag order, so its second and third values are the right and lower
  // neighbours of the first. The scale is 200 - 2 * 86 = 28, and (16 * 28 + 50) / 100 gives 4
  // while 11 and 12 both give 3.
  const std::string& dqt = segments.at(0xDB);
  ASSERT_GE(dqt.size(), 4u);
  EXPECT_EQ(dqt[0], 0);  // 8-bit table 0
  EXPECT_EQ((std::vector<int>{dqt[1], dqt[2], dqt[3]}), (std::vector<int>{4, 3, 3}));
  // The standard DC luminance table has code counts 0 1 5 1 1 1 1 1 1; optimised ones differ.
  ASSERT_TRUE(segments.count(0xC4));
  // The explicit length is needed because the literal starts with a zero byte; without it the
  // string would be empty. That first byte names DC table 0, and the nine code counts follow it.
  const std::string standard_dc("\x00\x00\x01\x05\x01\x01\x01\x01\x01\x01", 10);
  EXPECT_NE(segments.at(0xC4).substr(0, 10), standard_dc);
}

TEST_F(ThumbnailCache, MakesThumbnailsOnceAndRemakesEmptyOnes) {
  const fs::path wide = write_half_transparent_png("wide.png", 4000, 1000);
  const fs::path small = write_picture("small.jpg", 300, 200);
  const FileStat st = stat_of(wide);
  EXPECT_TRUE(ensure_cached_thumbnail(wide.string(), st));
  // The second call finds a thumbnail with content under the same name and writes nothing.
  EXPECT_FALSE(ensure_cached_thumbnail(wide.string(), st));
  EXPECT_TRUE(ensure_cached_thumbnail(small.string(), stat_of(small)));

  const fs::path thumb = library::thumbnail_path(wide.string(), st.size, st.mtime_ns);
  EXPECT_EQ(thumb.parent_path(), thumbs_dir());
  const auto bytes = core::read_file(thumb);
  ASSERT_TRUE(bytes && bytes->size() > 2);
  EXPECT_EQ(bytes->substr(0, 2), "\xFF\xD8");
  // The thumbnail is decoded again, so the size and colour checks apply to the stored file and not
  // to an image in memory.
  const imaging::Image opened = imaging::open_searchable_image(thumb.string(), true);
  EXPECT_EQ(std::make_pair(opened.width, opened.height), std::make_pair(420, 105));
  // The pixel offsets below use three bytes per pixel, so they hold for RGB alone.
  ASSERT_EQ(opened.mode, imaging::PixelMode::RGB);
  // In the 420x105 thumbnail the two halves meet at column 210. Columns 50 and 370 in the middle
  // row lie far from that edge, so resampling and JPEG ringing do not reach them.
  const std::uint8_t* clear = opened.row(52) + 50 * 3;  // transparency lies over white
  const std::uint8_t* red = opened.row(52) + 370 * 3;
  EXPECT_GE(std::min({clear[0], clear[1], clear[2]}), 245);
  // The tolerance of 12 allows for JPEG loss around the source colour 200, 30, 60.
  EXPECT_NEAR(red[0], 200, 12);
  EXPECT_NEAR(red[1], 30, 12);
  EXPECT_NEAR(red[2], 60, 12);
  const fs::path small_thumb =
      library::thumbnail_path(small.string(), stat_of(small).size, stat_of(small).mtime_ns);
  const imaging::Image kept = imaging::open_searchable_image(small_thumb.string(), true);
  // A picture smaller than the box is not enlarged.
  EXPECT_EQ(std::make_pair(kept.width, kept.height), std::make_pair(300, 200));

  // An empty file is no thumbnail for the writer, but the server hands out what is there.
  core::write_file(thumb, "");
  // generate_thumbnail accepts any file that exists under the name, so the size stays 0. The
  // ensure call after it treats an empty file as missing and writes it again.
  EXPECT_EQ(generate_thumbnail({wide.string(), st.size, st.mtime_ns}), thumb);
  EXPECT_EQ(fs::file_size(thumb), 0u);
  EXPECT_TRUE(ensure_cached_thumbnail_values(wide.string(), st.size, st.mtime_ns));
  EXPECT_GT(fs::file_size(thumb), 0u);

  // With the file gone, generate_thumbnail has to make it, which shows that it is not just a path
  // lookup.
  fs::remove(thumb);
  EXPECT_EQ(generate_thumbnail({wide.string(), st.size, st.mtime_ns}), thumb);
  EXPECT_GT(fs::file_size(thumb), 0u);
}

TEST_F(ThumbnailCache, ThumbnailFromTheDecodedPictureEqualsTheOneFromThePath) {
  // The three pictures take different routes: one is reduced, one is reduced and blended over
  // white (800x1200 becomes 240x360), and one keeps its size.
  const fs::path cases[] = {write_picture("photo.jpg", 900, 700),
                            write_half_transparent_png("clear.png", 800, 1200),
                            write_picture("small.jpg", 300, 200)};
  for (const fs::path& picture : cases) {
    SCOPED_TRACE(picture.filename().string());
    const FileStat st = stat_of(picture);
    const fs::path thumb = library::thumbnail_path(picture.string(), st.size, st.mtime_ns);
    ASSERT_TRUE(ensure_cached_thumbnail(picture.string(), st));
    // These bytes are the reference. The comparison below is byte for byte, so both entry points
    // must scale, blend and encode in exactly the same way.
    const auto from_path = core::read_file(thumb);
    ASSERT_TRUE(from_path);

    const imaging::Image decoded = imaging::open_searchable_image(picture, true);
    // Both the picture as decoded and its normalised form give the same file.
    for (const imaging::Image& source : {decoded, imaging::normalize_image(decoded)}) {
      // The file must go first, because an existing thumbnail makes the call return false without
      // looking at the image.
      fs::remove(thumb);
      EXPECT_TRUE(ensure_cached_thumbnail_from_image(picture.string(), st.size, st.mtime_ns, source));
      EXPECT_EQ(core::read_file(thumb), from_path);
      // The file is now present, so the same call reports that it made nothing.
      EXPECT_FALSE(
          ensure_cached_thumbnail_from_image(picture.string(), st.size, st.mtime_ns, source));
    }
  }
  for (const auto& entry : fs::directory_iterator(thumbs_dir())) {
    // rfind with position 0 tests the start of the name alone and returns 0 when the name begins
    // with the prefix.
    EXPECT_NE(entry.path().filename().string().rfind(".tmp-", 0), 0u);
  }
}

TEST_F(ThumbnailCache, FailuresLeaveNoFiles) {
  write_file(dir_ / "lib" / "broken.png", "not a picture");
  const FileStat st = stat_of(dir_ / "lib" / "broken.png");
  // The name ends in .png but the content cannot be decoded, and the error reaches the caller
  // instead of becoming a false result.
  EXPECT_ANY_THROW(ensure_cached_thumbnail((dir_ / "lib" / "broken.png").string(), st));
  // The folder is made even though decoding fails. This is asserted first because is_empty throws
  // on a missing folder. An empty folder also means that no temporary file was left.
  ASSERT_TRUE(fs::is_directory(thumbs_dir()));
  EXPECT_TRUE(fs::is_empty(thumbs_dir()));
}

TEST_F(ThumbnailCache, ConcurrentWritersLeaveOneValidFile) {
  const fs::path picture = write_picture("same.jpg", 1200, 900);
  const FileStat st = stat_of(picture);
  std::promise<void> go;
  // A shared future lets all four threads wait for the same signal, so they start as close
  // together as possible and compete for one name.
  std::shared_future<void> start = go.get_future().share();
  std::vector<std::thread> writers;
  for (int i = 0; i < 4; ++i) {
    writers.emplace_back([&] {
      start.wait();
      // The result is not checked, since timing decides which thread finds the file missing.
      ensure_cached_thumbnail(picture.string(), st);
    });
  }
  go.set_value();
  // The threads use locals of this test by reference, so they must be joined before the folder is
  // read and before those locals end.
  for (auto& t : writers) t.join();
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(thumbs_dir())) {
    names.push_back(entry.path().filename().string());
  }
  // Comparing the whole listing also catches temporary files that a losing writer left behind.
  EXPECT_EQ(
      names,
      (std::vector<std::string>{library::thumbnail_name(picture.string(), st.size, st.mtime_ns)}));
  const auto thumb = imaging::open_searchable_image((thumbs_dir() / names[0]).string(), true);
  EXPECT_EQ(thumb.width, 420);
}

TEST_F(ThumbnailCache, ExpectedNamesOfCurrentVersions) {
  // The contents are not real pictures: the names depend on the path and its stat, so nothing is
  // decoded here.
  write_file(dir_ / "lib" / "a.png", "aa");
  write_file(dir_ / "lib" / "b.PSD", "bbb");
  const std::string a = (dir_ / "lib" / "a.png").string(), b = (dir_ / "lib" / "b.PSD").string();
  // The missing file adds no name and raises no error. The upper-case PSD extension still counts,
  // so b gets a preview name besides its thumbnail name, while the PNG gets a thumbnail name
  // alone.
  const auto names = expected_cache_names_for_paths({a, b, (dir_ / "gone.png").string()});
  const FileStat sa = stat_of(a), sb = stat_of(b);
  EXPECT_EQ(names.thumbs,
            (std::set<std::string>{library::thumbnail_name(a, sa.size, sa.mtime_ns),
                                   library::thumbnail_name(b, sb.size, sb.mtime_ns)}));
  EXPECT_EQ(names.previews,
            (std::set<std::string>{library::preview_name(b, sb.size, sb.mtime_ns)}));
}

// Cache names as the product gives them: 40 hexadecimal digits and the kind's suffix.
std::string digest_name(char fill, const char* suffix) { return std::string(40, fill) + suffix; }

TEST_F(ThumbnailCache, RemovesOnlyStaleFilesWithCacheNames) {
  const fs::path folder = thumbs_dir();
  const std::string keep = digest_name('a', ".jpg"), stale = digest_name('b', ".jpg");
  const std::string old_tmp = ".tmp-" + digest_name('c', "").substr(0, 40) + "-1-2.jpg";
  const std::string young_tmp = ".tmp-" + std::string(40, 'd') + "-1-2.jpg";
  const std::string old_sips = ".tmp-sips-" + std::string(40, 'e') + "-1-2.jpg";
  write_file(folder / keep, "k");
  // This file has just been written and is still removed, so age plays no part for finished cache
  // files. It matters for temporary names, which may belong to a writer still at work.
  write_file(folder / stale, "12345");
  write_file(folder / ".DS_Store", "mac");
  write_file(folder / old_tmp, "123");
  write_file(folder / old_sips, "1");
  write_file(folder / young_tmp, "young");
  write_file(folder / "sub" / "nested.jpg", "n");
  // Not names of this product's cache files: a cache root that is also someone's folder.
  // (The upper-case name uses a letter no other file here has: Windows names ignore case.)
  const std::vector<std::string> foreign = {"important.docx", "stale.jpg", std::string(40, 'E') + ".jpg",
                                            std::string(39, 'a') + ".jpg", digest_name('f', ".png"),
                                            digest_name('f', ".jpg.bak"), ".tmp-notes.jpg",
                                            ".tmp-" + std::string(40, 'a') + ".jpg"};
  for (const auto& name : foreign) write_file(folder / name, "mine");
  set_age(folder / old_tmp, std::chrono::minutes(20));
  set_age(folder / old_sips, std::chrono::minutes(20));
  // This one is made old on purpose: it must survive because of its name and not because it is
  // young.
  set_age(folder / ".tmp-notes.jpg", std::chrono::minutes(20));
  // Two minutes is too young for removal and twenty is old enough, so the age limit lies between
  // them.
  set_age(folder / young_tmp, std::chrono::minutes(2));

  const RemovedFiles removed = remove_stale_cache_files(folder, {keep}, ".jpg");
  // The three are the stale thumbnail with 5 bytes and the two old temporary files with 3 and 1
  // bytes, 9 in all.
  EXPECT_EQ(removed.files, 3);
  EXPECT_EQ(removed.bytes, 9);
  std::set<std::string> left;
  for (const auto& entry : fs::directory_iterator(folder))
    left.insert(entry.path().filename().string());
  std::set<std::string> expected_left = {keep, ".DS_Store", young_tmp, "sub"};
  expected_left.insert(foreign.begin(), foreign.end());
  EXPECT_EQ(left, expected_left);
  // The clean-up does not go down into subfolders.
  EXPECT_TRUE(fs::exists(folder / "sub" / "nested.jpg"));

  // A missing folder and a path that is a file both count as nothing to clean, without an
  // exception.
  EXPECT_EQ(remove_stale_cache_files(dir_ / "missing", {}, ".jpg").files, 0);
  EXPECT_EQ(remove_stale_cache_files(folder / keep, {}, ".jpg").files, 0);
}

TEST(CacheFileNames, OnlyTheProductsNames) {
  const std::string hex(40, '0');
  EXPECT_TRUE(is_cache_file_name(hex + ".jpg", ".jpg"));
  // 16 + 16 + 8 digits make 40, with every hexadecimal digit among them.
  EXPECT_TRUE(is_cache_file_name("0123456789abcdef0123456789abcdef01234567.png", ".png"));
  EXPECT_TRUE(is_cache_file_name(".tmp-" + hex + "-12-34.png", ".png"));
  EXPECT_TRUE(is_cache_file_name(".tmp-sips-" + hex + "-12-34.png", ".png"));
  // The literals are wrapped in std::string because a braced list in a range-for needs elements of
  // one type. The list covers a wrong suffix, a suffix in the wrong case, extra characters on
  // either side of the digest, incomplete temporary names, the bare suffix and the empty name.
  for (const std::string& name : {hex + ".png", hex + ".JPG", "x" + hex + ".jpg", hex + "x.jpg",
                                 std::string("important.docx"), ".tmp-" + hex + ".jpg", ".tmp-x-" + hex + "-1.jpg",
                                 std::string(".jpg"), std::string("")}) {
    EXPECT_FALSE(is_cache_file_name(name, ".jpg")) << name;
  }
}

TEST_F(ThumbnailCache, CleansEveryCacheRootOnceAtATime) {
  const fs::path root = dir_ / "data" / "preview-cache";
  const std::string old_jpg = digest_name('1', ".jpg"), new_jpg = digest_name('2', ".jpg");
  const std::string old_png = digest_name('3', ".png"), new_png = digest_name('4', ".png");
  write_file(root / "thumbs" / old_jpg, std::string(2 * 1024 * 1024, 'x'));
  write_file(root / "thumbs" / new_jpg, "n");
  write_file(root / "previews" / old_png, "p");
  write_file(root / "previews" / new_png, "p");

  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  // The hook holds the first clean-up inside its run until the test lets go. A promise can be set
  // once, so a second call of the hook would throw.
  set_cache_clean_hook_for_tests([&] {
    entered.set_value();
    released.wait();
  });
  std::thread first([&] { EXPECT_TRUE(run_cache_clean({new_jpg}, {new_png})); });
  // Without this wait the second clean-up could start before the first and be the one that runs.
  entered.get_future().wait();
  // Both keep lists are empty, so if this call did run, it would delete the new files that are
  // checked below.
  EXPECT_FALSE(run_cache_clean({}, {}));  // dropped while the first runs
  // The first run is held before its start record, and the refused call writes no record either.
  EXPECT_TRUE(log_records().empty());
  release.set_value();
  first.join();
  // The hook refers to promises on this stack frame, so it must be cleared before they go out of
  // scope.
  set_cache_clean_hook_for_tests(nullptr);

  EXPECT_TRUE(fs::exists(root / "thumbs" / new_jpg));
  EXPECT_FALSE(fs::exists(root / "thumbs" / old_jpg));
  EXPECT_TRUE(fs::exists(root / "previews" / new_png));
  EXPECT_FALSE(fs::exists(root / "previews" / old_png));

  const auto records = log_records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0]["event"], "cache_clean_start");
  EXPECT_EQ(records[0]["level"], "info");
  EXPECT_EQ(records[0]["message"],
            "开始清理不属于当前图库的旧缓存图(保留 1 张当前缩略图),网络盘慢时较久");
  EXPECT_EQ(records[1]["event"], "cache_clean_done");
  const std::string done = records[1]["message"];
  // The elapsed time varies, so the text is compared up to the point where that part begins.
  EXPECT_EQ(done.substr(0, done.rfind(",用时 ")),
            "清理旧缓存图完成:删除 2 个(缩略图 1、预览 1),释放 2 MB");
  EXPECT_EQ(records[1]["files"], 2);
  // The removed thumbnail has 2 * 1024 * 1024 bytes and the removed preview has 1. The message
  // rounds this to 2 MB while the record keeps the exact sum.
  EXPECT_EQ(records[1]["bytes"], 2 * 1024 * 1024 + 1);
  EXPECT_EQ(records[1]["thumbs"], 1);
  EXPECT_EQ(records[1]["previews"], 1);
}

TEST_F(ThumbnailCache, CleanUpCoversTheServiceCacheRoots) {
  // Both roots are set explicitly and differ from the default under dir_/data, so the files below
  // are found only if the clean-up asks the service for its roots.
  library::testing::ServiceScope service(library::ConfiguredPaths{
      {}, (dir_ / "cloud").string(), true, (dir_ / "local").string(), true});
  const std::string keep = digest_name('9', ".jpg");
  write_file(dir_ / "cloud" / "thumbs" / digest_name('1', ".jpg"));
  write_file(dir_ / "local" / "previews" / digest_name('2', ".png"));
  write_file(dir_ / "local" / "thumbs" / keep);
  service.state().store_cache_counts_for_tests(library::CacheCounts{"r", true, 1, 1, 2}, 0);
  // One stale file lies in each root, in a different subfolder, and the kept name lies in the
  // local one. The result must therefore combine both roots: 1 thumbnail and 1 preview.
  const CacheSyncResult result = sync_preview_cache({keep}, {});
  EXPECT_EQ(core::json_compact(result.to_json()),
            R"({"files":2,"bytes":2,"thumbs":1,"previews":1})");
  // Removing files makes the stored counts wrong, so the snapshot is dropped rather than adjusted.
  EXPECT_EQ(service.state().get_cached_cache_counts(), std::nullopt);
}

}  // namespace
}  // namespace zuno::index
