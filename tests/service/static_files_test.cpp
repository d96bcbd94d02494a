// Static files from a web folder: content types, no-store, and nothing outside the folder.
#include "service/static_files.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>

#include "core/error.hpp"
#include "settings/temp_data_dir.hpp"

namespace zuno::service {
namespace {
namespace fs = std::filesystem;

class StaticFiles : public test_support::TempDataDirTest {
 protected:
  void SetUp() override {
    TempDataDirTest::SetUp();
    web_ = root_ / "web";
    fs::create_directories(web_ / "img");
    write(web_ / "app.js", "export {}");
    write(web_ / "img" / "Logo.PNG", "png");
    write(web_ / "font.woff2", "w");
    write(web_ / "data.bin", "b");
    write(web_ / "名字.css", "a{}");
    write(root_ / "secret.txt", "secret");
    fs::create_symlink(root_ / "secret.txt", web_ / "link.txt");
    fs::create_symlink(root_, web_ / "outside");
    fs::create_symlink(web_ / "app.js", web_ / "inner.js");
  }
  static void write(const fs::path& p, const std::string& text) { std::ofstream(p) << text; }
  fs::path web_;
};

TEST_F(StaticFiles, ContentTypesAndNoStore) {
  struct Case {
    const char* path;
    const char* type;
  };
  for (const Case& c : {Case{"app.js", "application/javascript; charset=utf-8"},
                        Case{"img/Logo.PNG", "image/png"}, Case{"font.woff2", "font/woff2"},
                        Case{"data.bin", "application/octet-stream"},
                        Case{"%E5%90%8D%E5%AD%97.css", "text/css; charset=utf-8"},
                        Case{"inner.js", "application/javascript; charset=utf-8"}}) {
    auto r = handle_static(c.path, web_);
    EXPECT_EQ(r.status, 200) << c.path;
    EXPECT_EQ(r.content_type, c.type) << c.path;
    EXPECT_EQ(r.effective_cache_control(), "no-store") << c.path;
  }
  EXPECT_EQ(handle_static("app.js", web_).body, "export {}");
  EXPECT_EQ(static_content_type("x.JPEG"), "image/jpeg");
  EXPECT_EQ(static_content_type("favicon.ico"), "image/x-icon");
}

TEST_F(StaticFiles, NothingOutsideTheFolder) {
  for (const char* path : {"../secret.txt", "%2e%2e/secret.txt", "..%2fsecret.txt", "link.txt",
                           "outside/secret.txt", "/etc/passwd", "%2fetc%2fpasswd", "app.js%00.png",
                           "img", "", "missing.js", "img/../../secret.txt"}) {
    auto r = handle_static(path, web_);
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.body, "{\"error\": \"Not found\"}") << path;
  }
  // ".." that stays inside is fine.
  EXPECT_EQ(handle_static("img/../app.js", web_).status, 200);
}

// Files read once are answered from memory while they stay as they were on disk; a file changed
// in any way (bytes and time, or replaced by another file) is read again.
TEST_F(StaticFiles, KeptFilesAreServedNewOnceChangedOnDisk) {
  using namespace std::chrono_literals;
  const fs::path file = web_ / "kept.js";
  const auto settled = fs::file_time_type::clock::now() - 60s;
  write(file, "let a = 1;");
  fs::last_write_time(file, settled);
  EXPECT_FALSE(handle_static_cached("kept.js", web_));  // never read yet
  EXPECT_EQ(handle_static("kept.js", web_).body, "let a = 1;");
  auto kept = handle_static_cached("kept.js", web_);
  ASSERT_TRUE(kept);
  ASSERT_TRUE(kept->shared_body);
  EXPECT_EQ(*kept->shared_body, "let a = 1;");
  EXPECT_EQ(kept->response.status, 200);
  EXPECT_EQ(kept->response.content_type, "application/javascript; charset=utf-8");
  EXPECT_EQ(kept->response.effective_cache_control(), "no-store");

  struct Change {
    const char* what;
    std::function<void()> make;
    const char* text;
  };
  const Change changes[] = {
      {"same size, another time", [&] { write(file, "let b = 2;"); fs::last_write_time(file, settled - 10s); },
       "let b = 2;"},
      {"same size and time, another file", [&] {
         write(web_ / "next.tmp", "let c = 3;");
         fs::last_write_time(web_ / "next.tmp", settled - 10s);
         fs::rename(web_ / "next.tmp", file);
       }, "let c = 3;"},
      {"another size", [&] { write(file, "let d = 40;"); fs::last_write_time(file, settled - 10s); },
       "let d = 40;"},
  };
  for (const auto& change : changes) {
    change.make();
    EXPECT_FALSE(handle_static_cached("kept.js", web_)) << change.what;
    EXPECT_EQ(handle_static("kept.js", web_).body, change.text) << change.what;
    auto again = handle_static_cached("kept.js", web_);
    ASSERT_TRUE(again) << change.what;
    EXPECT_EQ(*again->shared_body, change.text) << change.what;
  }

  // A file written a moment ago is never kept: a second write within the same tick of the file
  // system's clock could leave its size and time as they were.
  write(web_ / "fresh.js", "let e = 5;");
  EXPECT_EQ(handle_static("fresh.js", web_).body, "let e = 5;");
  EXPECT_FALSE(handle_static_cached("fresh.js", web_));
  // Whatever is not a kept file inside the folder goes to handle_static (which answers 404).
  for (const char* path : {"../secret.txt", "link.txt", "missing.js", "img"})
    EXPECT_FALSE(handle_static_cached(path, web_)) << path;
}

TEST_F(StaticFiles, PagesAreReadOnEveryRequest) {
  write(web_ / "index.html", "<p>一</p>");
  EXPECT_EQ(render_index(web_), "<p>一</p>");
  write(web_ / "index.html", "<p>二</p>");
  EXPECT_EQ(render_index(web_), "<p>二</p>");
  EXPECT_THROW(render_admin_console(web_), core::Error);
}

}  // namespace
}  // namespace zuno::service
