/*
 * Covers the update check from finding the manifest address to the payload shown to the user. An
 * address is chosen by precedence, the manifest is read from a file or over HTTP, and the
 * platform's entry is combined with the general "latest" block. Build and version keys then decide
 * whether it is newer than the running program. Read failures come back as a payload with an error
 * text instead of an exception. The address travels through a process-wide environment variable,
 * so each test sets it for a limited scope and the fixture clears it first.
 */
#include "settings/update_check.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "core/fs.hpp"
#include "core/text.hpp"
#include "settings/zuno_version.hpp"
#include "settings/config.hpp"
#include "settings/temp_data_dir.hpp"
#include "support/loopback_server.hpp"
#include "support/portable.hpp"

namespace zuno::settings {
namespace {

using core::Json;

// Holds the manifest address in the environment for the lifetime of the object. The destructor
// unsets the variable and does not restore an earlier value, so two of these should not overlap.
class ManifestEnv {
 public:
  explicit ManifestEnv(const std::string& value) { zuno::test_support::set_env(UPDATE_MANIFEST_URL_ENV, value.c_str(), 1); }
  ~ManifestEnv() { zuno::test_support::unset_env(UPDATE_MANIFEST_URL_ENV); }
};

class UpdateCheck : public test_support::TempDataDirTest {
 protected:
  void SetUp() override {
    TempDataDirTest::SetUp();
    // An address inherited from the shell running the tests would outrank the config values under
    // test.
    zuno::test_support::unset_env(UPDATE_MANIFEST_URL_ENV);
  }
  // Returns a bare path without a scheme, which the update check accepts as a local file. It needs
  // root_, so the base SetUp must have run.
  std::string manifest_file(const std::string& name, const std::string& text) {
    auto path = root_ / name;
    core::write_file(path, text);
    return path.string();
  }
};

TEST(UpdateKeys, PlatformKeys) {
  EXPECT_EQ(update_platform_key("darwin", "arm64"), "macos_arm64");
  EXPECT_EQ(update_platform_key("darwin", "x86_64"), "macos_x64");
  EXPECT_EQ(update_platform_key("win32", "ARM64"), "windows_arm64");
  EXPECT_EQ(update_platform_key("win32", "AMD64"), "windows_x64");
  EXPECT_EQ(update_platform_key("linux", "x86_64"), "linux_x86_64");
  EXPECT_EQ(update_platform_key("linux", "AArch64"), "linux_aarch64");
  // An empty machine name still gives a usable key, with "unknown" in its place.
  EXPECT_EQ(update_platform_key("linux", ""), "linux_unknown");
}

TEST(UpdateKeys, VersionAndBuildKeys) {
  EXPECT_EQ(version_number_key("1.9.0"), (VersionKey{"1", "9", "0"}));
  // Each run of digits becomes one part and everything between them is ignored, so "rc3"
  // contributes a 3.
  EXPECT_EQ(version_number_key("v2.10-rc3"), (VersionKey{"2", "10", "3"}));
  EXPECT_TRUE(version_number_key("beta").empty());
  EXPECT_TRUE(version_number_key(nullptr).empty());
  EXPECT_EQ(build_number_key("71"), 71);
  // Digits are joined across other characters, so "b7-1" reads as 71, unlike the version key,
  // which would split them.
  EXPECT_EQ(build_number_key("b7-1"), 71);
  EXPECT_EQ(build_number_key(72), 72);
  EXPECT_EQ(build_number_key(nullptr), 0);
  EXPECT_TRUE(version_key_greater(version_number_key("1.10.0"), version_number_key("1.9.0")));
  EXPECT_FALSE(version_key_greater(version_number_key("1.9"), version_number_key("1.9.0")));
  EXPECT_TRUE(version_key_greater(version_number_key("1.9.0.1"), version_number_key("1.9.0")));
  // These numbers exceed 64 bits, which is why the parts are kept as text. Plain text order would
  // put the 9s first, so the comparison has to respect numeric size.
  EXPECT_TRUE(version_key_greater(version_number_key("100000000000000000000001"),
                                  version_number_key("99999999999999999999999")));
}

TEST(UpdateKeys, NewerRule) {
  // All cases run against version 1.9.0, build 71. Where the remote names no build, the versions
  // decide, and 10 beats 9 as a number. An empty manifest entry is not newer.
  struct Case {
    Json remote;
    bool newer;
  } cases[] = {
      {{{"version", "1.9.0"}, {"build", "72"}}, true},
      {{{"version", "2.0.0"}, {"build", "70"}}, false},  // the builds differ, so they decide
      {{{"version", "1.10.0"}}, true},
      {{{"version", "1.9"}}, false},
      {{{"version", "1.9.1"}, {"build", "71"}}, true},  // same build: the versions decide
      {Json::object(), false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_remote_version_newer(c.remote, "1.9.0", "71"), c.newer) << c.remote.dump();
}

TEST_F(UpdateCheck, AddressPrecedence) {
  EXPECT_EQ(configured_update_manifest_url(), std::string(APP_UPDATE_MANIFEST_URL));
  // The nested address outranks the top-level one, but an empty string counts as unset and falls
  // through. Surrounding spaces are trimmed from all three sources.
  write_config(Json::parse(R"({"update_manifest_url": " /b.json ", "updates": {"manifest_url": ""}})"));
  EXPECT_EQ(configured_update_manifest_url(), "/b.json");
  write_config(Json::parse(R"({"update_manifest_url": "/b.json", "updates": {"manifest_url": " /a.json"}})"));
  EXPECT_EQ(configured_update_manifest_url(), "/a.json");
  // Created last because it outranks both config values and stays in force until the test ends.
  ManifestEnv env("  /env.json ");
  EXPECT_EQ(configured_update_manifest_url(), "/env.json");
}

TEST_F(UpdateCheck, NoSource) {
  // The message under test appears only when no address is compiled in, so other builds skip it.
  if (!APP_UPDATE_MANIFEST_URL.empty()) GTEST_SKIP() << "built with a manifest address";
  Json out = update_check_payload_for("linux_x86_64");
  EXPECT_EQ(out["configured"], false);
  EXPECT_EQ(out["update_available"], false);
  EXPECT_EQ(out["message"],
            "未配置更新源。可在环境变量 ZUNO_UPDATE_MANIFEST_URL 或 config.json 里设置更新清单地址。");
}

TEST_F(UpdateCheck, LocalManifestAnswers) {
  // Each platform entry lacks something different, to show which fields fall back to "latest" or
  // to the top level, and which do not.
  const std::string manifest = R"({
    "product": "Zuno", "channel": "beta", "min_supported_build": "60",
    "latest": {"version": "1.9.5", "build": "75", "notes": "fallback notes"},
    "downloads": {
      "macos_arm64": {"version": "1.9.1", "build": 72, "url": "https://dl/zuno.dmg",
                      "file": "zuno.dmg", "sha256": "abc", "min_supported_build": "80"},
      "windows_x64": {"version": "3.0.0", "file": "zuno.exe"},
      "linux_x86_64": {"build": "70", "url": "https://dl/old"}
    }})";
  ManifestEnv env(manifest_file("release_manifest.json", manifest));

  Json mac = update_check_payload_for("macos_arm64");
  EXPECT_EQ(mac["configured"], true);
  EXPECT_EQ(mac["platform"], "macos_arm64");
  // The expectations below are worked out for version 1.9.0, build 71, and must be recalculated
  // when the program's version changes.
  EXPECT_EQ(mac["current"]["version"], "1.9.0");
  EXPECT_EQ(mac["update_available"], true);
  EXPECT_EQ(mac["force_update"], true);  // the entry's minimum 80 is above 71
  EXPECT_EQ(mac["min_supported_build"], 80);
  EXPECT_EQ(mac["message"], "发现新版本");
  EXPECT_EQ(mac["channel"], "beta");
  // Version and build come from the platform entry, not from 1.9.5 and 75 in the general block.
  // The notes are missing from the entry and are filled in from there.
  EXPECT_EQ(mac["latest"], Json::parse(R"({"version": "1.9.1", "build": 72, "notes": "fallback notes"})"));
  EXPECT_EQ(mac["download"], Json::parse(R"({"file": "zuno.dmg", "url": "https://dl/zuno.dmg", "sha256": "abc"})"));
  std::vector<std::string> keys;
  for (auto it = mac.begin(); it != mac.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"configured", "manifest_url", "platform", "current",
                                            "product", "channel", "latest", "download",
                                            "update_available", "force_update",
                                            "min_supported_build", "message"}));

  // Without a download address there is never an update, and no forced one.
  Json win = update_check_payload_for("windows_x64");
  EXPECT_EQ(win["update_available"], false);
  EXPECT_EQ(win["force_update"], false);
  EXPECT_EQ(win["message"], "当前已是最新版本");
  EXPECT_EQ(win["min_supported_build"], 60);  // the manifest's own minimum
  EXPECT_EQ(win["download"]["url"], "");

  // Build 70 is older than 71 whatever the fallback version says.
  Json linux_entry = update_check_payload_for("linux_x86_64");
  EXPECT_EQ(linux_entry["update_available"], false);
  // The version is borrowed from "latest" because the entry has just a build, and the borrowed
  // value does not affect the decision.
  EXPECT_EQ(linux_entry["latest"]["version"], "1.9.5");

  // With no entry for the platform, "latest" is still shown. Its build 75 is above 71, but without
  // a download no update is offered.
  Json missing = update_check_payload_for("freebsd_amd64");
  EXPECT_EQ(missing["update_available"], false);
  EXPECT_EQ(missing["latest"]["build"], "75");
}

TEST_F(UpdateCheck, ReadFailures) {
  struct Case {
    std::string address;
    std::string error;
  } cases[] = {
      {"ftp://example.invalid/release_manifest.json", "更新地址只支持 http、https 或本地文件"},
      {"C:\\updates\\release_manifest.json", "更新地址只支持 http、https 或本地文件"},
      {manifest_file("array.json", "[1, 2]"), "更新清单格式不正确"},
      {manifest_file("broken.json", "{nope"), "更新清单不是有效的 JSON"},
      {manifest_file("latin1.json", "{\"a\": \"\xff\"}"), "更新清单不是 UTF-8 文本"},
      {(root_ / "absent.json").string(), "更新清单文件不存在：" + (root_ / "absent.json").string()},
  };
  for (const auto& c : cases) {
    // Made anew on each pass, so the variable is cleared before the next address is set.
    ManifestEnv env(c.address);
    Json out = update_check_payload_for("linux_x86_64");
    EXPECT_EQ(out["update_available"], false) << c.address;
    EXPECT_EQ(out["message"], "读取更新清单失败") << c.address;
    EXPECT_EQ(out["error"], c.error) << c.address;
  }
}

TEST_F(UpdateCheck, FileSchemeIsPercentDecoded) {
  std::filesystem::create_directories(root_ / "my dir");
  core::write_file(root_ / "my dir" / "m.json", R"({"product": "Other"})");
  const std::string url = "file://" + core::percent_encode((root_ / "my dir" / "m.json").string());
  // Makes sure the address really contains an encoded space; without one, the read below would not
  // test decoding.
  ASSERT_NE(url.find("%20"), std::string::npos);
  EXPECT_EQ(read_update_manifest(url)["product"], "Other");
  // The short form without slashes is accepted too, here with a raw space in the path.
  EXPECT_EQ(read_update_manifest("file:" + (root_ / "my dir" / "m.json").string())["product"], "Other");
}

TEST_F(UpdateCheck, ManifestOverLoopbackHttp) {
  testing::LoopbackServer server([](const core::HttpRequest& req) {
    if (req.path == "/missing.json") return core::error_response(404, "Not found");
    if (req.path == "/huge.json")
      return core::bytes_response("{\"pad\": \"" + std::string(1100000, 'x') + "\"}", "application/json");
    return core::json_response(Json::parse(
        R"({"downloads": {"linux_x86_64": {"version": "2.0.0", "build": "90", "url": "http://x/z"}}})"));
  });
  {
    ManifestEnv env(server.url("/release_manifest.json"));
    Json out = update_check_payload_for("linux_x86_64");
    EXPECT_EQ(out["update_available"], true);
    EXPECT_EQ(out["latest"]["build"], "90");
    // Checked before the later blocks send more requests to the same server, so exactly one is
    // expected.
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "GET");
    EXPECT_EQ(reqs[0].header("User-Agent").value_or(""), "Zuno/1.9.0");
  }
  {
    ManifestEnv env(server.url("/missing.json"));
    Json out = update_check_payload_for("linux_x86_64");
    EXPECT_EQ(out["message"], "读取更新清单失败");
    EXPECT_EQ(out["error"], "更新服务器返回错误：HTTP 404");
  }
  {
    // The body is valid JSON of about 1.1 million bytes, so it is refused for its size. The error
    // uses the connection failure wording even though the server did answer, and only that part of
    // the text is compared.
    ManifestEnv env(server.url("/huge.json"));
    Json out = update_check_payload_for("linux_x86_64");
    EXPECT_EQ(out["message"], "读取更新清单失败");
    EXPECT_NE(out["error"].get<std::string>().find("无法连接更新服务器"), std::string::npos);
  }
}

}  // namespace
}  // namespace zuno::settings
