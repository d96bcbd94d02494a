/*
 * Checks the store of client preferences, a JSON object of string values in client_prefs.json. The
 * tests put a file in place or let the first update create it, call the store, then compare either
 * the parsed preferences or the exact file text. The exact text matters where a needless rewrite
 * has to be noticed.
 */
#include "settings/client_prefs.hpp"

#include <gtest/gtest.h>

#include "core/fs.hpp"
#include "core/text.hpp"
#include "settings/temp_data_dir.hpp"

namespace zuno::settings {
namespace {

class ClientPrefs : public test_support::TempDataDirTest {
 protected:
  void put(const core::Json& prefs) {
    std::filesystem::create_directories(data_);
    core::write_file(data_ / "client_prefs.json", core::json_indent2(prefs));
  }
  // The marker keeps a missing file apart from an empty one.
  std::string file() { return core::read_file(data_ / "client_prefs.json").value_or("<missing>"); }
};

TEST_F(ClientPrefs, SetCutAndRemove) {
  EXPECT_EQ(read_client_prefs(), core::Json::object());
  std::string long_text;
  // This character takes three bytes in UTF-8, so the text has 20005 characters but 60015 bytes.
  // The limit counts characters: 20000 must be left.
  for (int i = 0; i < 20005; ++i) long_text += "图";
  update_client_pref("zuno:theme", "dark");
  update_client_pref("zuno:long", long_text);
  core::Json prefs = read_client_prefs();
  EXPECT_EQ(prefs["zuno:theme"], "dark");
  EXPECT_EQ(core::utf8_length(prefs["zuno:long"].get<std::string>()), 20000u);
  EXPECT_EQ(file(), core::json_indent2(prefs));
  EXPECT_FALSE(std::filesystem::exists(data_ / "client_prefs.json.tmp"));

  // A null value removes the key; for a key that was never set it changes nothing.
  update_client_pref("zuno:long", nullptr);
  update_client_pref("zuno:never-set", nullptr);
  EXPECT_EQ(read_client_prefs(), core::Json::parse(R"({"zuno:theme": "dark"})"));
}

TEST_F(ClientPrefs, InvalidFileStartsFresh) {
  std::filesystem::create_directories(data_);
  core::write_file(data_ / "client_prefs.json", "[\"not an object\"]");
  EXPECT_EQ(read_client_prefs(), core::Json::object());
  update_client_pref("zuno:a", 5);
  // The number 5 is stored as the string "5", and the array that was in the file is gone.
  EXPECT_EQ(read_client_prefs(), core::Json::parse(R"({"zuno:a": "5"})"));
}

// The stored values are strings that hold JSON themselves. Where a "pw" is removed, the string is
// written anew with a space after ':' and ','; where nothing is removed, or the string does not
// parse, it keeps its exact bytes, as the second case shows.
TEST_F(ClientPrefs, PasswordStrip) {
  struct Case {
    const char* name;
    const char* admin;     // stored "zuno:adminAccount"
    const char* accounts;  // stored "zuno:accounts"
    const char* admin_after;
    const char* accounts_after;
  };
  const Case cases[] = {
      {"object and array", R"({"phone":"138","pw":"x","名":"张"})",
       R"([{"phone":"1","pw":"a"},{"phone":"2","tag":[1,2]},"text"])", R"({"phone": "138", "名": "张"})",
       R"([{"phone": "1"}, {"phone": "2", "tag": [1, 2]}, "text"])"},
      {"invalid json left alone", "{not json", R"([{"phone":"1"}])", "{not json",
       R"([{"phone":"1"}])"},
  };
  for (const auto& c : cases) {
    // "zuno:x" has "pw" as its value under another key, so it must survive.
    core::Json prefs = {{"zuno:adminAccount", c.admin}, {"zuno:accounts", c.accounts}, {"zuno:x", "pw"}};
    put(prefs);
    strip_saved_passwords_from_client_prefs();
    core::Json after = read_client_prefs();
    EXPECT_EQ(after["zuno:adminAccount"], c.admin_after) << c.name;
    EXPECT_EQ(after["zuno:accounts"], c.accounts_after) << c.name;
    EXPECT_EQ(after["zuno:x"], "pw") << c.name;
  }
}

TEST_F(ClientPrefs, NothingToStripWritesNothing) {
  std::filesystem::create_directories(data_);
  // The file is compact, so any rewrite in the indented form would change its bytes. The account
  // is the number 7, not a string, and has to be passed over.
  const std::string original = R"({"zuno:accounts":"[{\"phone\":\"1\"}]","zuno:adminAccount":7})";
  core::write_file(data_ / "client_prefs.json", original);
  strip_saved_passwords_from_client_prefs();
  EXPECT_EQ(file(), original);
}

}  // namespace
}  // namespace zuno::settings
