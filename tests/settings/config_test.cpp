/*
 * Checks how config.json is read and changed. Content that is not a JSON object reads as an empty
 * object, and saving one setting keeps the other keys. The tests write raw text with put and then
 * go through the settings functions, so that broken files can be tried too.
 */
#include "settings/config.hpp"

#include <gtest/gtest.h>

#include "core/fs.hpp"
#include "settings/temp_data_dir.hpp"

namespace zuno::settings {
namespace {

class ConfigFile : public test_support::TempDataDirTest {
 protected:
  void put(const std::string& text) {
    std::filesystem::create_directories(data_);
    core::write_file(data_ / "config.json", text);
  }
};

TEST_F(ConfigFile, UnreadableFormsReadAsEmptyObject) {
  EXPECT_EQ(read_config(), core::Json::object());  // missing
  for (const char* text : {"", "{broken", "[1, 2]", "\"text\"", "42"}) {
    put(text);
    EXPECT_EQ(read_config(), core::Json::object()) << text;
  }
}

TEST_F(ConfigFile, UnknownKeysSurviveAWrite) {
  // "roots" stands before "future_key", which is not alphabetical order, so the expected text also
  // proves that key order is kept and that the new key goes last.
  put(R"({"roots": [{"path": "/lib", "enabled": true}], "future_key": {"x": [1, "二"]}})");
  save_auto_index_enabled(false);
  EXPECT_EQ(core::read_file(data_ / "config.json").value(),
            "{\n  \"roots\": [\n    {\n      \"path\": \"/lib\",\n      \"enabled\": true\n    }\n  ],\n"
            "  \"future_key\": {\n    \"x\": [\n      1,\n      \"二\"\n    ]\n  },\n"
            "  \"auto_index_enabled\": false\n}");
}

TEST_F(ConfigFile, ArrayContentIsReplacedByAnObject) {
  put("[1]");
  save_auto_index_enabled(true);
  EXPECT_EQ(read_config(), core::Json::parse(R"({"auto_index_enabled": true})"));
}

// Only an absent key means on by default; a key that is present counts by its truth. So null, 0
// and "" are off, while "no" is a non-empty string and therefore on.
TEST_F(ConfigFile, AutoIndexSwitchTruth) {
  EXPECT_TRUE(load_auto_index_enabled());  // absent
  const std::pair<const char*, bool> cases[] = {
      {R"({"auto_index_enabled": 0})", false},    {R"({"auto_index_enabled": false})", false},
      {R"({"auto_index_enabled": ""})", false},   {R"({"auto_index_enabled": null})", false},
      {R"({"auto_index_enabled": 1})", true},     {R"({"auto_index_enabled": "no"})", true},
      {R"({"other": 1})", true},
  };
  for (const auto& [text, expected] : cases) {
    put(text);
    EXPECT_EQ(load_auto_index_enabled(), expected) << text;
  }
}

}  // namespace
}  // namespace zuno::settings
