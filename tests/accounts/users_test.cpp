/*
 * Checks the user store from phone and password helpers up to the files on disk. The helper tests
 * are plain calls, while the UserStore cases use the fixture's data folder and compare users.json,
 * its backup and the initial password file byte by byte or by mode. Changes go in through
 * write_users, modify_users or a registration and are read back from the file, so both the stored
 * text and the parsed result are covered.
 */
#include "accounts/users.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>
#include <vector>

#include "accounts_fixture.hpp"
#include "core/crypto.hpp"
#include "core/fs.hpp"

namespace zuno::accounts {
namespace {
namespace fs = std::filesystem;
using test_support::AccountsTest;

// Gives 0 for a file that is missing, so a check for 0600 fails instead of passing by accident.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

TEST(Phones, NormaliseAndValidate) {
  // Normalising strips spaces and dashes but keeps a leading 86, so that number has 13 digits and
  // is not valid. The others fail on the first digit, on having ten digits, and on being empty.
  struct Case {
    const char* input;
    const char* normal;
    bool valid;
  } cases[] = {
      {"138 0000-1111", "13800001111", true},
      {"8613800001111", "8613800001111", false},
      {"23800001111", "23800001111", false},
      {"1380000111", "1380000111", false},
      {"", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalize_phone(c.input), c.normal) << c.input;
    EXPECT_EQ(is_valid_phone(c.input), c.valid) << c.input;
  }
  // Values straight from JSON: null becomes an empty phone, and a number becomes its digits.
  EXPECT_EQ(normalize_phone_value(core::Json()), "");
  EXPECT_EQ(normalize_phone_value(core::Json(13800001111LL)), "13800001111");
}

TEST(Passwords, StoredFormAndVerification) {
  std::string salt(32, 'a');
  std::string stored = password_hash("secret", salt);
  // The salt is hashed together with a colon and the password, and is stored in clear between the
  // dollar signs because verification needs it again.
  EXPECT_EQ(stored, "sha256$" + salt + "$" + core::sha256_hex(salt + ":secret"));
  EXPECT_EQ(stored, password_hash("secret", salt));
  EXPECT_TRUE(verify_password("secret", stored));
  EXPECT_FALSE(verify_password("Secret", stored));

  // Without a given salt a new one is drawn, so the same password yields two different stored
  // forms, and both lengths are 6 + 1 + 32 + 1 + 64 = 104.
  std::string a = password_hash("secret"), b = password_hash("secret");
  EXPECT_NE(a, b);
  EXPECT_EQ(a.size(), 6 + 1 + 32 + 1 + 64u);
  EXPECT_TRUE(verify_password("secret", a));

  std::string digest = core::sha256_hex(salt + ":secret");
  // No salt field, an unknown scheme, an empty salt and an empty string. The first three carry a
  // digest that matches their salt and password, so it is the form that has to be refused.
  for (const std::string& bad : {"sha256$" + digest, "md5$" + salt + "$" + digest,
                                 "sha256$$" + core::sha256_hex(":secret"), std::string("")})
    EXPECT_FALSE(verify_password("secret", bad)) << bad;
}

TEST(PublicUsers, MembersAndStoreKeys) {
  // Only listed members get out: the password hash and the nickname are dropped, and the missing
  // role and provider are filled in.
  EXPECT_EQ(public_user({{"phone", "13800001111"}, {"password_hash", "x"}, {"nickname", "n"}}),
            (core::Json{{"phone", "13800001111"}, {"role", "user"}, {"provider", ""}}));
  // The phone wins over the provider as the key. With neither of them the key is empty.
  EXPECT_EQ(user_store_key({{"phone", "13800001111"}, {"provider", "wx"}}), "13800001111");
  EXPECT_EQ(user_store_key({{"phone", ""}, {"provider", "wx"}}), "wx:test");
  EXPECT_EQ(user_store_key({{"phone", ""}, {"provider", ""}}), "");
}

class UserStore : public AccountsTest {};

TEST_F(UserStore, ReadsDamagedFilesAsEmptyAndKeepsABackup) {
  fs::create_directories(data_);
  // The file parses, but users is an array. That member alone is replaced by an empty object, and
  // its neighbour "other" is kept.
  core::write_file(data_ / "users.json", R"({"users": [1, 2], "other": 7})");
  core::Json store = read_users();
  EXPECT_EQ(store["users"], core::Json::object());
  EXPECT_EQ(store["other"], 7);

  core::write_file(data_ / "users.json", "not json");
  EXPECT_EQ(read_users(), (core::Json{{"users", core::Json::object()}}));

  // The backup has to equal the damaged text byte for byte, so it must be a copy of the file and
  // not a rewrite of what was parsed from it.
  const std::string before = *core::read_file(data_ / "users.json");
  write_users({{"users", {{"13800001111", {{"phone", "13800001111"}, {"名", "张三"}}}}}});
  EXPECT_EQ(*core::read_file(data_ / "users.json.bak"), before);
  std::string now_text = *core::read_file(data_ / "users.json");
  EXPECT_NE(now_text.find("\"名\": \"张三\""), std::string::npos);  // indented, UTF-8 as is
  EXPECT_EQ(mode_of(data_ / "users.json"), 0600u);
  EXPECT_EQ(mode_of(data_ / "users.json.bak"), 0600u);
  EXPECT_EQ(read_users()["users"]["13800001111"]["名"], "张三");
  // The snapshot shows the write as well, so it must not go on serving an older state.
  EXPECT_EQ((*users_snapshot())["users"]["13800001111"]["名"], "张三");
}

TEST_F(UserStore, FileTextIsTheIndentedStoreAfterEveryChange) {
  core::Json store = {{"version", 2}, {"users", core::Json::object()}, {"extra", {{"a", core::Json::array()}}}};
  write_users(store);
  EXPECT_EQ(*core::read_file(data_ / "users.json"), core::json_indent2(store));
  for (int i = 0; i < 3; ++i)
    modify_users([&](core::Json& s) {
      s["users"]["1390000000" + std::to_string(i)] = {{"phone", "x"}, {"methods", {"a", "b"}}, {"n", "名"}};
      // From the second round on, this changes an old record while the line above adds a new one,
      // so the file has to follow changes in two places at once.
      s["users"]["13900000000"]["last_login_at"] = i;
      // Copies the state inside the callback, so after the loop it holds what the last round left.
      store = s;
      return true;
    });
  EXPECT_EQ(*core::read_file(data_ / "users.json"), core::json_indent2(store));
  EXPECT_EQ(read_users(), store);
}

TEST_F(UserStore, AdministratorInitialPasswordState) {
  // No stored hash counts as the initial password still being in force; so does a hash that
  // matches the configured one.
  EXPECT_TRUE(admin_password_is_default({{"role", "admin"}}));
  EXPECT_TRUE(admin_password_is_default({{"role", "admin"}, {"password_hash", password_hash(test_support::ADMIN_PASSWORD)}}));
  EXPECT_FALSE(admin_password_is_default({{"role", "admin"}, {"password_hash", password_hash("changed")}}));
  // The question applies to administrators, so a user without a hash is not affected.
  EXPECT_FALSE(admin_password_is_default({{"role", "user"}}));
}

TEST_F(UserStore, ConcurrentRegistrationsAllSurvive) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 32; ++i)
    threads.emplace_back([this, i] {
      // 139, six zeros and two digits make eleven digits. Numbers below ten are padded to keep
      // that length.
      std::string phone = "139" + std::string(6, '0') + (i < 10 ? "0" : "") + std::to_string(i);
      register_user(phone);
    });
  for (auto& t : threads) t.join();
  core::Json users = read_users()["users"];
  // Each registration reads and rewrites the same store. If two of them overlapped, one user would
  // be lost and the count would fall below 32.
  EXPECT_EQ(users.size(), 32u);
  for (int i = 0; i < 32; ++i) {
    std::string phone = "139" + std::string(6, '0') + (i < 10 ? "0" : "") + std::to_string(i);
    EXPECT_TRUE(users.contains(phone)) << phone;
  }
}

TEST_F(UserStore, GeneratedInitialPasswordFileLifecycle) {
  // An empty configured password is what makes the next call generate one.
  configure([](AccountSettings& s) { s.admin_password = ""; });
  prepare_initial_admin_password();
  const fs::path file = data_ / "admin-initial-password.txt";
  ASSERT_TRUE(fs::exists(file));
  EXPECT_EQ(mode_of(file), 0600u);
  const std::string generated = *core::read_file(file);
  EXPECT_GE(generated.size(), 12u);
  EXPECT_EQ(account_settings()->admin_password, generated);

  // A restart before the administrator signed in keeps the same password.
  configure([](AccountSettings& s) { s.admin_password = ""; });
  // The setting is empty again, as after a restart, so the password has to come from the file. A
  // new one would make the text already handed out useless.
  prepare_initial_admin_password();
  EXPECT_EQ(account_settings()->admin_password, generated);
}

}  // namespace
}  // namespace zuno::accounts
