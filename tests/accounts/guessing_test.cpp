// Guessing and flooding in-process, on a hand-driven clock: the lockouts per account across
// addresses and per address across accounts, the bounded counter tables, the SMS send limits per
// number and address, the feedback limit per account, and failed logins coalesced in the log.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "accounts/accounts_api.hpp"
#include "accounts/feedback.hpp"
#include "accounts/login_throttle.hpp"
#include "accounts/sms_codes.hpp"
#include "accounts_fixture.hpp"
#include "core/fs.hpp"
#include "settings/runtime_log.hpp"
#include "support/loopback_server.hpp"

namespace zuno::accounts {
namespace {
namespace fs = std::filesystem;

using test_support::AccountsTest;
using zuno::testing::LoopbackServer;

std::string phone_number(int i) {
  std::string digits = std::to_string(i);
  return "139" + std::string(8 - digits.size(), '0') + digits;
}

std::string address(int i) {
  return "10.0.0." + std::to_string(i);
}

class Guessing : public AccountsTest {
 protected:
  void SetUp() override {
    AccountsTest::SetUp();
    settings::set_runtime_log_coalesce_clock_for_tests([this] { return now_.load(); });
  }
  void TearDown() override {
    settings::set_runtime_log_coalesce_clock_for_tests({});
    AccountsTest::TearDown();
  }
  core::HttpResponse password(const std::string& phone, const std::string& pw,
                              const std::string& ip) {
    return login({{"method", "password"}, {"phone", phone}, {"password", pw}}, ip);
  }
  core::HttpResponse send_code(const std::string& phone, const std::string& ip) {
    return login({{"method", "send_code"}, {"phone", phone}}, ip);
  }
  // The runtime log's records of one event, oldest first.
  static std::vector<core::Json> records(const std::string& event) {
    std::vector<core::Json> out;
    const core::Json log = settings::read_runtime_logs(200);
    for (const auto& e : log["entries"])
      if (e.value("event", "") == event) out.push_back(e);
    return out;
  }
};

TEST_F(Guessing, OneAccountFromManyAddressesIsLockedForAll) {
  register_user("13900000001");
  // Five wrong guesses lock the first address for this phone; the second address gets five
  // more, and then the phone is locked from every address, also with the right password.
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(password("13900000001", "wrong-pw", address(1)).status, 401);
  EXPECT_EQ(error_of(password("13900000001", "secret-1", address(1))),
            "失败次数过多，请 10 分钟后再试");
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(password("13900000001", "wrong-pw", address(2)).status, 401);
  auto third = password("13900000001", "secret-1", address(3));
  EXPECT_EQ(third.status, 429);
  EXPECT_EQ(error_of(third), "该账号登录失败次数过多，已临时锁定，请 10 分钟后再试");
  // Other accounts from those addresses are not locked.
  register_user("13900000002");
  EXPECT_EQ(password("13900000002", "secret-1", address(3)).status, 200);
  // The lock ends with the window; a success then clears the account's count.
  advance(601);
  EXPECT_EQ(password("13900000001", "secret-1", address(3)).status, 200);
  for (int i = 0; i < 9; ++i) password("13900000001", "wrong-pw", address(4 + i / 4));
  EXPECT_EQ(password("13900000001", "secret-1", address(9)).status, 200);
  for (int i = 0; i < 9; ++i) password("13900000001", "wrong-pw", address(10 + i / 4));
  EXPECT_EQ(password("13900000001", "secret-1", address(20)).status, 200);
}

TEST_F(Guessing, OneAddressOverManyPhonesIsLockedUnknownPhonesIncluded) {
  register_user("13900000001");
  // A spray: one password over many phones, most of them without an account.
  int refused_at = -1;
  for (int i = 0; i < 300; ++i) {
    auto r = password(phone_number(100 + i), "123456", address(1));
    if (r.status == 429) {
      refused_at = i;
      EXPECT_EQ(error_of(r), "该网络地址登录失败次数过多，请 10 分钟后再试");
      break;
    }
    EXPECT_EQ(r.status, 401);
  }
  EXPECT_EQ(refused_at, 20);
  // Even the right password of a real account is refused from that address, not from another.
  EXPECT_EQ(password("13900000001", "secret-1", address(1)).status, 429);
  EXPECT_EQ(password("13900000001", "secret-1", address(2)).status, 200);
  // A success elsewhere does not reset the address.
  EXPECT_EQ(password("13900000001", "secret-1", address(1)).status, 429);
  advance(601);
  EXPECT_EQ(password("13900000001", "secret-1", address(1)).status, 200);
}

TEST_F(Guessing, CounterTablesStayBounded) {
  // Made-up phones at the administrator login from very many addresses: no table grows past its
  // cap, and the administrator's own counters still work afterwards.
  for (int i = 0; i < 60000; ++i) {
    record_login_attempt_failure("10." + std::to_string(i / 65536) + "." +
                                     std::to_string(i / 256 % 256) + "." + std::to_string(i % 256),
                                 phone_number(i));
    if (i % 1000 == 0) advance(0.01);
  }
  EXPECT_LE(login_counter_entries_for_tests(), 3 * LOGIN_COUNTERS_MAX);
  EXPECT_GE(login_counter_entries_for_tests(), LOGIN_COUNTERS_SWEEP_AT);
  // A lockout that starts after the flood still holds.
  for (int i = 0; i < 5; ++i) record_login_attempt_failure("10.9.9.9", "13800000000");
  EXPECT_EQ(check_login_attempt("10.9.9.9", "13800000000")->status, 429);
  EXPECT_FALSE(check_login_attempt("10.9.9.8", "13800000000").has_value());
}

TEST_F(Guessing, SmsSendsAreLimitedPerNumberAndPerAddress) {
  LoopbackServer relay([](const core::HttpRequest&) {
    return core::json_response({{"code", 200}});
  });
  configure([&](AccountSettings& s) { s.sms_push_url = relay.url("/push"); });
  // Many numbers from one address: five in ten minutes.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(send_code(phone_number(i), address(1)).status, 200);
  auto refused = send_code(phone_number(5), address(1));
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(error_of(refused), "该网络地址获取验证码次数过多，请 10 分钟后再试");
  EXPECT_EQ(relay.request_count(), 5u);
  EXPECT_EQ(send_code(phone_number(5), address(2)).status, 200);

  // One number from many addresses: the minute between sends, five in ten minutes, twenty a day.
  const std::string victim = "13912345678";
  EXPECT_EQ(send_code(victim, address(10)).status, 200);
  EXPECT_EQ(error_of(send_code(victim, address(11))), "发送太频繁，请 60 秒后再试");
  int sent = 1;
  for (int i = 0; i < 4; ++i) {
    advance(61);
    EXPECT_EQ(send_code(victim, address(12 + i)).status, 200);
    ++sent;
  }
  advance(61);
  auto per_number = send_code(victim, address(20));
  EXPECT_EQ(per_number.status, 429);
  EXPECT_EQ(error_of(per_number), "该手机号获取验证码次数过多，请 5 分钟后再试");
  while (sent < 20) {
    advance(121);
    if (send_code(victim, address(30 + sent)).status == 200) ++sent;
  }
  advance(601);
  auto per_day = send_code(victim, address(99));
  EXPECT_EQ(per_day.status, 429);
  EXPECT_NE(error_of(per_day).find(" 小时后再试"), std::string::npos) << error_of(per_day);
  advance(86400);
  EXPECT_EQ(send_code(victim, address(99)).status, 200);

  // A relay failure gives every reserved slot back.
  relay.set_handler([](const core::HttpRequest&) { return core::json_response({{"code", 500}}); });
  for (int i = 0; i < 8; ++i) EXPECT_EQ(send_code(phone_number(200 + i), address(50)).status, 400);
  relay.set_handler([](const core::HttpRequest&) { return core::json_response({{"code", 200}}); });
  EXPECT_EQ(send_code(phone_number(300), address(50)).status, 200);
}

TEST_F(Guessing, FeedbackIsLimitedPerAccountPerHour) {
  std::string user = register_user("13900000001");
  std::string other = register_user("13900000002");
  auto file = [&](const std::string& token) {
    return handle_feedback_submit(
        post("/api/feedback", {{"content", "something is broken"}}, token));
  };
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(file(user).status, 200);
    advance(60);
  }
  auto refused = file(user);
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(error_of(refused), "每个账号每小时最多提交 5 条反馈，请 55 分钟后再试");
  EXPECT_EQ(file(other).status, 200);
  advance(3600 - 5 * 60 + 1);  // the first ticket is an hour old
  EXPECT_EQ(file(user).status, 200);
  EXPECT_EQ(file(user).status, 429);
  EXPECT_EQ(read_feedback_items().size(), 7u);
}

TEST_F(Guessing, FeedbackIsSavedBeforeItIsPushed) {
  // The relay looks at the file when the push arrives: the ticket must already be there.
  std::atomic<bool> stored_at_push{false};
  LoopbackServer relay([&](const core::HttpRequest&) {
    stored_at_push = core::read_file(feedback_path()).value_or("").find("saved before the push") !=
                     std::string::npos;
    return core::json_response({{"code", 200}});
  });
  configure([&](AccountSettings& s) { s.feedback_push_url = relay.url("/send"); });
  std::string user = register_user("13900000001");
  auto r =
      handle_feedback_submit(post("/api/feedback", {{"content", "saved before the push"}}, user));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(stored_at_push.load());
  EXPECT_EQ(body_of(r)["item"]["pushed"], true);
  EXPECT_EQ(read_feedback_items().at(0)["pushed"], true);
}

TEST_F(Guessing, FailedLoginsOfOneAddressAreOneRecordPerMinute) {
  configure([](AccountSettings& s) { s.login_max_failures = 1'000'000; });
  auto admin = [&](const std::string& phone, const std::string& ip) {
    return login({{"method", "admin"}, {"phone", phone}, {"password", "guess"}}, ip);
  };
  // The real failure first, then a flood from another address with made-up phones.
  EXPECT_EQ(admin(test_support::ADMIN_PHONE, address(7)).status, 401);
  for (int i = 0; i < 24000; ++i) {
    EXPECT_EQ(admin(phone_number(i), address(1)).status, 401);
    if (i % 1000 == 999) advance(1.5);  // 36 s in all, as fast as a real flood
  }
  auto failed = records("login_failed");
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_EQ(failed[0]["client"], address(7));
  EXPECT_EQ(failed[0]["phone"], test_support::ADMIN_PHONE);
  EXPECT_EQ(failed[0]["message"], "管理员密码不正确");
  EXPECT_EQ(failed[1]["client"], address(1));
  EXPECT_FALSE(fs::exists(settings::runtime_log_path().string() + ".1"));
  // The minute over, the next read writes the summary: the count, and only the fields that were
  // the same in every merged record.
  advance(30);
  failed = records("login_failed");
  ASSERT_EQ(failed.size(), 3u);
  EXPECT_EQ(failed[2]["client"], address(1));
  EXPECT_EQ(failed[2]["count"], 23999);
  EXPECT_EQ(failed[2]["method"], "admin");
  EXPECT_FALSE(failed[2].contains("phone"));
  EXPECT_EQ(failed[2]["message"], "管理员手机号不正确（一分钟内另有 23999 次，已合并记录）");
  EXPECT_EQ(failed[0]["client"], address(7));
}

TEST_F(Guessing, ManyAddressesShareOneSummaryBeyondTheCap) {
  configure([](AccountSettings& s) { s.login_max_failures = 1'000'000; });
  for (int i = 0; i < 1000; ++i)
    login({{"method", "admin"}, {"phone", phone_number(i)}, {"password", "guess"}},
          "10.1." + std::to_string(i / 256) + "." + std::to_string(i % 256));
  advance(61);
  auto failed = records("login_failed");
  ASSERT_EQ(failed.size(), settings::RUNTIME_LOG_COALESCE_KEYS + 1);
  EXPECT_EQ(failed.back()["client"], "*");
  EXPECT_EQ(failed.back()["count"], 1000 - settings::RUNTIME_LOG_COALESCE_KEYS);
}

}  // namespace
}  // namespace zuno::accounts
