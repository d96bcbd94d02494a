/*
 * Feeds parse_env_settings from a map instead of the real environment, so that defaults, bounds
 * and error messages do not depend on the machine.
 */
#include "settings/env.hpp"

#include <gtest/gtest.h>

#include <map>

#include "core/error.hpp"
#include "core/text.hpp"

namespace zuno::settings {
namespace {

EnvSettings parse(const std::map<std::string, std::string>& table) {
  return parse_env_settings([&](const char* name) -> std::optional<std::string> {
    auto it = table.find(name);
    // A missing name must give no value rather than an empty text, because the parser treats the
    // two differently.
    if (it == table.end()) return std::nullopt;
    return it->second;
  });
}

TEST(EnvSettings, DefaultsAndBounds) {
  EnvSettings d = parse({});
  EXPECT_EQ(d.index_workers, 16);
  EXPECT_EQ(d.scan_stall_sec, 60);
  EXPECT_EQ(d.region_index_tile_factors, (std::vector<double>{1.45, 1.6, 2.0}));
  EXPECT_EQ(d.zuno_data_dir, "");

  // Counts below 1 are raised to 1 and the stall time to 10. The factor list is set but empty,
  // which gives no factors, whereas leaving it unset gives the three defaults. Texts are trimmed,
  // "~" becomes the home folder and trailing slashes are cut from the cloud address.
  EnvSettings s = parse({{"INDEX_WORKERS", "0"},
                         {"SCAN_WORKERS", "-4"},
                         {"SCAN_STALL_SEC", "3"},
                         {"REGION_INDEX_TILE_FACTORS", ""},
                         {"ZUNO_DATA_DIR", "  ~/zuno-data  "},
                         {"ZUNO_CLOUD_URL", " http://c.example/// "},
                         {"ZUNO_AI_RENDER_TIMEOUT_SEC", " 2.5 "}});
  EXPECT_EQ(s.index_workers, 1);
  EXPECT_EQ(s.scan_workers, 1);
  EXPECT_EQ(s.scan_stall_sec, 10);
  EXPECT_TRUE(s.region_index_tile_factors.empty());
  EXPECT_EQ(s.zuno_data_dir, core::home_dir() + "/zuno-data");
  EXPECT_EQ(s.cloud_url, "http://c.example");
  EXPECT_EQ(s.ai_render_timeout_sec, 2.5);
  EXPECT_EQ(parse({{"INDEX_WORKERS", "5000"}}).index_workers, 5000);  // no upper bound
  EXPECT_EQ(parse({{"AUTO_INDEX_INTERVAL_SECONDS", "-1"}}).auto_index_interval_seconds, -1);
  // An empty item between commas is skipped, but one that is not a number is an error, as the next
  // test shows.
  EXPECT_EQ(parse({{"REGION_INDEX_TILE_FACTORS", "1.5, ,2"}}).region_index_tile_factors,
            (std::vector<double>{1.5, 2.0}));
}

TEST(EnvSettings, MalformedNumberNamesVariableAndValue) {
  const std::pair<std::map<std::string, std::string>, const char*> cases[] = {
      {{{"INDEX_WORKERS", "abc"}}, "环境变量 INDEX_WORKERS 的值无效：\"abc\"（应为整数）"},
      {{{"SCAN_STALL_SEC", "1.5"}}, "环境变量 SCAN_STALL_SEC 的值无效：\"1.5\"（应为整数）"},
      {{{"ZUNO_INDEX_WATCHDOG_SEC", "soon"}}, "环境变量 ZUNO_INDEX_WATCHDOG_SEC 的值无效：\"soon\"（应为数字）"},
      {{{"REGION_INDEX_TILE_FACTORS", "1.5,x"}},
       "环境变量 REGION_INDEX_TILE_FACTORS 的值无效：\"1.5,x\"（应为逗号分隔的数字）"},
  };
  for (const auto& [table, message] : cases) {
    try {
      parse(table);
      // Reached when parse returned normally; without it a value wrongly accepted would pass
      // unnoticed.
      ADD_FAILURE() << message;
    } catch (const core::Error& e) {
      EXPECT_EQ(e.kind(), core::ErrorKind::invalid_input);
      EXPECT_STREQ(e.what(), message);
    }
  }
}

}  // namespace
}  // namespace zuno::settings
