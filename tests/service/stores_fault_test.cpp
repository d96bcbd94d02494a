// A full data disk through the real server: every store write answers "磁盘空间不足，保存失败"
// without a path and keeps the old file whole, signing in still works, and once space is back
// everything saves again. Run on a small tmpfs when the test may mount one, and with an
// injected failure of every store write in any case.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "accounts/account_settings.hpp"
#include "accounts/users.hpp"
#include "core/fs.hpp"
#include "core/json.hpp"
#include "support/service_fixture.hpp"

namespace zuno::service {
namespace {
namespace fs = std::filesystem;
using zuno::testing::ServiceFixture;

constexpr const char* USER = "13900000001";

// A body that does not parse becomes a default Json, so the comparisons in the test fail as
// ordinary expectations.
core::Json json_of(const core::HttpClientResponse& r) {
  return core::json_parse(r.body).value_or(core::Json());
}

// Keeps only the name and value, which is what a client sends back: "sid=abc; Path=/" becomes
// "sid=abc". Without a ';' find returns npos and substr keeps the whole text; a missing header
// gives "".
std::string session_cookie(const core::HttpClientResponse& r) {
  std::string value = r.header("Set-Cookie").value_or("");
  return value.substr(0, value.find(';'));
}

enum class FullDisk { injected, tmpfs };

class StoresOnAFullDisk : public ::testing::TestWithParam<FullDisk> {
 protected:
  // The account settings are set through a free function and not through the fixture options, so
  // they must be in place before the test starts its server, and TearDown has to put the defaults
  // back.
  void SetUp() override {
    accounts::AccountSettings s;
    s.admin_phone = "13800000000";
    s.admin_password = "initial-admin-pw";
    accounts::set_account_settings(s);
  }
  // The fault goes first, or it would reach the writes of later tests. svc_ is a member and still
  // alive here, so the server may hold files open below the mount; MNT_DETACH unmounts even then,
  // where a plain unmount would report the mount as busy.
  void TearDown() override {
    core::set_write_fault_for_tests({});
    if (!mounted_.empty()) ::umount2(mounted_.c_str(), MNT_DETACH);
    accounts::set_account_settings(accounts::AccountSettings{});
  }

  // Makes further writes below the data folder fail in the way the parameter asks for. free_disk
  // undoes both ways.
  void fill_disk() {
    if (GetParam() == FullDisk::injected) {
      const std::string data = svc_->data_dir().string();
      // The hook outlives this function, so it holds its own copy of the folder name. rfind(data,
      // 0) == 0 is a prefix test: paths that start with the folder get ENOSPC, others get 0 and
      // are written as usual.
      core::set_write_fault_for_tests(
          [data](const fs::path& path) { return path.string().rfind(data, 0) == 0 ? ENOSPC : 0; });
      return;
    }
    std::FILE* f = std::fopen((svc_->data_dir() / "filler").c_str(), "wb");
    std::string block(4096, 'f');
    // fwrite alone may only fill the stdio buffer; flushing after each 4096-byte block hands it to
    // the file system, so a full disk ends the loop. If the file could not be opened, f is null
    // and both the loop and the close are skipped.
    while (f && std::fwrite(block.data(), 1, block.size(), f) == block.size() &&
           std::fflush(f) == 0) {
    }
    if (f) std::fclose(f);
  }
  // Needs no look at the parameter: clearing a fault that was not set changes nothing, and the
  // error_code form of remove does not throw when there is no filler file.
  void free_disk() {
    core::set_write_fault_for_tests({});
    std::error_code ec;
    fs::remove(svc_->data_dir() / "filler", ec);
  }

  std::unique_ptr<ServiceFixture> svc_;
  // The mounted folder, or empty when no mount was made; TearDown unmounts only if it is set.
  std::string mounted_;
};

TEST_P(StoresOnAFullDisk, WritesFailWholeAndSignInStillWorks) {
  ServiceFixture::Options options;
  bool skip = false;
  std::string skip_reason;
  // Has run by the time the fixture is constructed, since skip is read right after. Mounting over
  // the data folder hides what was already in it, so config.json is read before the mount and
  // written back into the new, empty file system.
  options.before_start = [&](const fs::path& data, const std::string&) {
    if (GetParam() == FullDisk::tmpfs) {
      const std::string config = core::read_file(data / "config.json").value_or("{}");
      if (::mount("tmpfs", data.c_str(), "tmpfs", 0, "size=1m,mode=0700") != 0) {
        // GTEST_SKIP returns only from the function it stands in, which here would be the lambda.
        // The flag and the reason carry the decision out to the test body.
        skip = true;
        skip_reason = std::strerror(errno);
        return;
      }
      mounted_ = data.string();
      core::write_file_atomic(data / "config.json", config);
    }
    // The account needs a real hash and the "password" method, because the login on the full disk
    // below signs in with "secret-1".
    core::Json record{{"phone", USER},
                      {"role", "user"},
                      {"created_at", 1700000000},
                      {"login_methods", {"password"}},
                      {"password_hash", accounts::password_hash("secret-1")}};
    accounts::write_users(core::Json{{"users", {{USER, record}}}});
  };
  svc_ = std::make_unique<ServiceFixture>(options);
  if (skip) GTEST_SKIP() << "cannot mount a small tmpfs here (needs root): " << skip_reason;
  const fs::path data = svc_->data_dir();
  const std::string admin = svc_->sign_in_admin();
  const std::string user = svc_->sign_in("user", USER);

  // Stores with content before the disk fills.
  for (int i = 0; i < 3; ++i)
    ASSERT_EQ(svc_->post_json("/api/feedback", {{"content", "ticket number " + std::to_string(i)}},
                              svc_->sign_in("user", "1390000100" + std::to_string(i)))
                  .status,
              200);
  const core::Json steps =
      core::Json::array({{{"icon", "folder"}, {"title", "第一步"}, {"body", "添加素材库"}}});
  ASSERT_EQ(svc_->post_json("/api/tutorial", {{"steps", steps}}, admin).status, 200);
  ASSERT_EQ(svc_->post_json("/api/client-prefs", {{"key", "zuno:theme"}, {"value", "dark"}}).status,
            200);
  // Whole file texts, compared byte for byte after the refused writes. A store that truncated its
  // file before failing would show up here even if its content still parsed.
  const std::string feedback_before = core::read_file(data / "feedback.json").value_or("");
  const std::string tutorial_before = core::read_file(data / "tutorial.json").value_or("");
  const std::string prefs_before = core::read_file(data / "client_prefs.json").value_or("");
  const std::string config_before = core::read_file(data / "config.json").value_or("");
  const std::string users_before = core::read_file(data / "users.json").value_or("");

  fill_disk();
  struct Write {
    const char* path;
    core::Json body;
    std::string cookie;
  };
  // Each request carries the session its route is tested with; the empty cookie for client-prefs
  // matches the earlier successful write, which sent none either.
  for (const Write& w :
       {Write{"/api/feedback", {{"content", "one more ticket"}}, user},
        Write{"/api/tutorial", {{"steps", steps}}, admin},
        Write{"/api/client-prefs", {{"key", "zuno:theme"}, {"value", "light"}}, ""},
        Write{"/api/auto-index", {{"enabled", false}}, admin}}) {
    auto r = svc_->post_json(w.path, w.body, w.cookie);
    EXPECT_GE(r.status, 500) << w.path << " " << r.body;
    EXPECT_EQ(json_of(r)["error"], "磁盘空间不足，保存失败") << w.path << " " << r.body;
    EXPECT_EQ(r.body.find(data.string()), std::string::npos) << r.body;
  }
  EXPECT_EQ(core::read_file(data / "feedback.json").value_or(""), feedback_before);
  EXPECT_EQ(core::read_file(data / "tutorial.json").value_or(""), tutorial_before);
  EXPECT_EQ(core::read_file(data / "client_prefs.json").value_or(""), prefs_before);
  EXPECT_EQ(core::read_file(data / "config.json").value_or(""), config_before);
  // Reading must go on while writing fails, and must still give the steps saved before the disk
  // filled.
  EXPECT_EQ(json_of(svc_->get("/api/tutorial", user))["steps"], steps);

  // Signing in needs no free space: the login time is not kept, the session is.
  auto login = svc_->post_json("/api/login",
                               {{"method", "password"}, {"phone", USER}, {"password", "secret-1"}});
  ASSERT_EQ(login.status, 200) << login.body;
  auto status = json_of(svc_->get("/api/auth-status", session_cookie(login)));
  EXPECT_EQ(status["authenticated"], true);
  EXPECT_EQ(status["user"]["phone"], USER);
  // The login above succeeded although its change to users.json could not be saved, so the file
  // must be the same as before.
  EXPECT_EQ(core::read_file(data / "users.json").value_or(""), users_before);
  // Nothing half-written was left behind.
  for (const auto& entry : fs::directory_iterator(data))
    EXPECT_FALSE(core::is_atomic_write_temp_name(entry.path().filename().string())) << entry.path();

  free_disk();
  ASSERT_EQ(svc_->post_json("/api/feedback", {{"content", "one more ticket"}}, user).status, 200);
  auto items = json_of(svc_->get("/api/feedback", admin))["items"];
  // Three tickets from before the disk filled and one saved just now make 4. A count of 5 would
  // mean that the refused ticket had stayed in the server's memory and was saved with the next
  // one.
  EXPECT_EQ(items.size(), 4u);
  ASSERT_EQ(svc_->post_json("/api/auto-index", {{"enabled", false}}, admin).status, 200);
}

// Runs the test once for each way. The lambda gives the last part of the test name, such as
// "/Injected", which may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Ways, StoresOnAFullDisk,
                         ::testing::Values(FullDisk::injected, FullDisk::tmpfs),
                         [](const auto& info) {
                           return std::string(info.param == FullDisk::injected ? "Injected"
                                                                               : "Tmpfs");
                         });

}  // namespace
}  // namespace zuno::service
