// Guessing and flooding through the real server: a password spray from one address, one phone
// from several addresses (clients bound to 127.0.0.2, 127.0.0.3, ...), SMS codes for many
// numbers from one address (the relay is a little server on loopback), a flood of failed
// administrator logins from many addresses, and the feedback limit per account.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

#include "accounts/account_settings.hpp"
#include "accounts/users.hpp"
#include "core/fs.hpp"
#include "core/json.hpp"
#include "settings/runtime_log.hpp"
#include "support/loopback_server.hpp"
#include "support/service_fixture.hpp"

namespace zuno::accounts {
namespace {
namespace fs = std::filesystem;
using zuno::testing::LoopbackServer;
using zuno::testing::ServiceFixture;

constexpr const char* ADMIN = "13800000000";
constexpr const char* USER = "13900000001";

// Status stays 0 and the body stays null when no readable reply arrives, so a broken exchange
// fails a test's status check instead of passing for a refusal.
struct Answer {
  int status = 0;
  core::Json body;
  // value() works on objects only, so a reply without a JSON object gives an empty text here
  // instead of an exception.
  std::string error() const { return body.is_object() ? body.value("error", std::string()) : ""; }
};

// One POST with a JSON body from the given loopback source address; the answer is read until the
// server closes the connection.
Answer post_from(const std::string& source, int port, const std::string& path,
                 const core::Json& body, const std::string& cookie = "") {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  // The port is left at zero, so the kernel picks a free one for each connection.
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, source.c_str(), &local.sin_addr);
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(static_cast<uint16_t>(port));
  server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) {
    ::close(fd);
    throw std::runtime_error("cannot connect from " + source);
  }
  const std::string payload = core::json_compact(body);
  // Connection: close asks the server to end the connection after its answer, and the read loop
  // below waits for that end. On a connection kept alive the loop would go on waiting.
  std::string request =
      "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
      "\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
      std::to_string(payload.size()) + "\r\n";
  if (!cookie.empty()) request += "Cookie: " + cookie + "\r\n";
  request += "\r\n" + payload;
  // send may take only part of the bytes, so the loop goes on from where it stopped. MSG_NOSIGNAL
  // turns a connection closed by the peer into an error return instead of a SIGPIPE that would end
  // the test program.
  for (std::size_t sent = 0; sent < request.size();) {
    ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  std::string reply;
  char buffer[8192];
  for (;;) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    reply.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  Answer answer;
  // In "HTTP/1.1 429" the version and the space fill positions 0 to 8, so the status is the three
  // characters from position 9.
  if (reply.rfind("HTTP/1.", 0) == 0 && reply.size() > 12)
    answer.status = std::stoi(reply.substr(9, 3));
  // The body starts after the four characters of the blank line. Text that does not parse becomes
  // null, which error() reads as no message.
  auto head_end = reply.find("\r\n\r\n");
  if (head_end != std::string::npos)
    answer.body = core::json_parse(reply.substr(head_end + 4)).value_or(core::Json());
  return answer;
}

// Puts known administrator settings in place for each test. A test builds its ServiceFixture in
// its own body, so the server starts after SetUp and is destroyed before TearDown puts the default
// settings back.
class GuessingService : public ::testing::Test {
 protected:
  void SetUp() override {
    AccountSettings s;
    s.admin_phone = ADMIN;
    s.admin_password = "initial-admin-pw";
    set_account_settings(s);
  }
  void TearDown() override { set_account_settings(AccountSettings{}); }
  // A server whose store holds one ordinary account with the password "secret-1".
  static ServiceFixture::Options with_user() {
    ServiceFixture::Options options;
    // The hook writes the account straight into the user store, so the tests need no SMS code and
    // no registration first. The key under "users" and the record's phone must be the same number.
    options.before_start = [](const fs::path&, const std::string&) {
      core::Json record{{"phone", USER},
                        {"role", "user"},
                        {"created_at", 1700000000},
                        {"login_methods", {"password"}},
                        {"password_hash", password_hash("secret-1")}};
      write_users(core::Json{{"users", {{USER, record}}}});
    };
    return options;
  }
  static core::Json password_body(const std::string& phone, const std::string& password) {
    return {{"method", "password"}, {"phone", phone}, {"password", password}};
  }
};

TEST_F(GuessingService, PasswordSprayFromOneAddressIsRefusedAfterTheLimit) {
  ServiceFixture svc(with_user());
  int refused_at = -1;
  // The loop stops at the first refusal. The bound of 300 makes a limit that never triggers end as
  // refused_at == -1, which fails the check below.
  for (int i = 0; i < 300 && refused_at < 0; ++i) {
    // Each round uses a new phone, 13900001000, 13900001001 and so on, so no phone gets a second
    // failure and only the count for the address can cause the refusal.
    auto r = post_from("127.0.0.1", svc.port(), "/api/login",
                       password_body("1390000" + std::to_string(1000 + i), "123456"));
    if (r.status == 429) {
      refused_at = i;
      EXPECT_EQ(r.error(), "该网络地址登录失败次数过多，请 10 分钟后再试");
    } else {
      EXPECT_EQ(r.status, 401);
    }
  }
  // i starts at 0, so rounds 0 to 19 are the twenty failures answered with 401 and the 21st
  // request is the first one refused.
  EXPECT_EQ(refused_at, 20);
  // The right password from the sprayed address is refused too; another address signs in.
  EXPECT_EQ(
      post_from("127.0.0.1", svc.port(), "/api/login", password_body(USER, "secret-1")).status,
      429);
  EXPECT_EQ(
      post_from("127.0.0.2", svc.port(), "/api/login", password_body(USER, "secret-1")).status,
      200);
}

TEST_F(GuessingService, OnePhoneFromThreeAddressesIsLockedAfterTheAccountLimit) {
  ServiceFixture svc(with_user());
  // Five failures use up the limit for this address and phone together. The right password sent
  // next is refused as well, so the lock is decided before the password counts.
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(
        post_from("127.0.0.2", svc.port(), "/api/login", password_body(USER, "wrong-pw")).status,
        401);
  auto pair = post_from("127.0.0.2", svc.port(), "/api/login", password_body(USER, "secret-1"));
  EXPECT_EQ(pair.status, 429);
  EXPECT_EQ(pair.error(), "失败次数过多，请 10 分钟后再试");
  // A second address has its own five tries, which brings the phone to ten failures. The refused
  // request in between must not count: it would make ten after four of these, and the fifth would
  // get 429 instead of 401.
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(
        post_from("127.0.0.3", svc.port(), "/api/login", password_body(USER, "wrong-pw")).status,
        401);
  // This address has no failures of its own, so only the count for the phone can refuse it, and
  // the message names the account.
  auto third = post_from("127.0.0.4", svc.port(), "/api/login", password_body(USER, "secret-1"));
  EXPECT_EQ(third.status, 429);
  EXPECT_EQ(third.error(), "该账号登录失败次数过多，已临时锁定，请 10 分钟后再试");
}

TEST_F(GuessingService, SmsCodesForFortyNumbersFromOneAddressStopAtTheLimit) {
  LoopbackServer relay([](const core::HttpRequest&) {
    return core::json_response({{"code", 200}});
  });
  // Starts from a copy of the current settings, so the administrator's phone and password from
  // SetUp stay while the relay address is added.
  AccountSettings s = *account_settings();
  s.sms_push_url = relay.url("/sms?token=t");
  set_account_settings(s);
  ServiceFixture svc;
  int sent = 0;
  // Each number is asked for once, so the limits per number stay out of play and a 429 can only
  // come from the address.
  for (int i = 0; i < 40; ++i) {
    auto r = post_from("127.0.0.2", svc.port(), "/api/login",
                       {{"method", "send_code"}, {"phone", "1390000" + std::to_string(2000 + i)}});
    if (r.status == 200) {
      ++sent;
    } else {
      EXPECT_EQ(r.status, 429);
      EXPECT_EQ(r.error(), "该网络地址获取验证码次数过多，请 10 分钟后再试");
    }
  }
  EXPECT_EQ(sent, 5);
  // The 35 refused asks never reached the relay: a refusal costs no message.
  EXPECT_EQ(relay.request_count(), 5u);
  // Another address still gets its code.
  EXPECT_EQ(post_from("127.0.0.3", svc.port(), "/api/login",
                      {{"method", "send_code"}, {"phone", "13900003000"}})
                .status,
            200);
}

TEST_F(GuessingService, FloodOfFailedAdministratorLoginsKeepsTheFirstRealFailure) {
  ServiceFixture svc;
  auto real = post_from("127.0.0.9", svc.port(), "/api/login",
                        {{"method", "admin"}, {"phone", ADMIN}, {"password", "a-wrong-guess"}});
  // The log checks at the end look for this failure, so the test stops here if it did not happen.
  ASSERT_EQ(real.status, 401);
  // 2,400 guesses with made-up phones from 100 addresses: each address is locked after its 20th
  // failure, and neither the failures nor the refusals fill the log.
  for (int a = 0; a < 100; ++a)
    for (int i = 0; i < 24; ++i)
      post_from("127.0.1." + std::to_string(a + 1), svc.port(), "/api/login",
                {{"method", "admin"},
                 {"phone", "1370000" + std::to_string(1000 + i)},
                 {"password", "x"}});
  // The flood used phones other than ADMIN, so this refusal of the right password comes from the
  // lock on the address alone.
  EXPECT_EQ(post_from("127.0.1.1", svc.port(), "/api/login",
                      {{"method", "admin"}, {"phone", ADMIN}, {"password", "initial-admin-pw"}})
                .status,
            429);
  const std::string log = core::read_file(settings::runtime_log_path()).value_or("");
  EXPECT_FALSE(fs::exists(settings::runtime_log_path().string() + ".1"));
  std::size_t lines = 0, failed = 0;
  bool first_kept = false;
  // next is set at the top of each round, before the step uses it. A last line without a newline
  // sets next to log.size(), and the step then ends the loop.
  for (std::size_t at = 0, next; at < log.size(); at = next + 1) {
    next = log.find('\n', at);
    if (next == std::string::npos) next = log.size();
    auto record = core::json_parse(log.substr(at, next - at));
    if (!record) continue;
    ++lines;
    if (record->value("event", std::string()) != "login_failed") continue;
    ++failed;
    // Only the first login_failed record is examined, so the real failure must be kept and must
    // also still stand ahead of the flood.
    if (failed == 1)
      first_kept = record->value("client", std::string()) == "127.0.0.9" &&
                   record->value("phone", std::string()) == ADMIN;
  }
  EXPECT_TRUE(first_kept);
  // One record per address (the first 64 addresses) and one shared count for the rest.
  EXPECT_LE(failed, settings::RUNTIME_LOG_COALESCE_KEYS + 1);
  // Counts records of all events, not just failed logins. The flood holds 2,000 failures and 400
  // refusals, so writing either of them one by one would pass this bound.
  EXPECT_LT(lines, 200u);
}

TEST_F(GuessingService, FeedbackIsRefusedAfterFiveTicketsInAnHour) {
  ServiceFixture svc;
  const std::string user = svc.sign_in("user", USER);
  // ASSERT stops the test at the first ticket that is not accepted, since the sixth is only
  // refused if all five before it counted.
  for (int i = 0; i < 5; ++i)
    ASSERT_EQ(
        svc.post_json("/api/feedback", {{"content", "ticket number " + std::to_string(i)}}, user)
            .status,
        200);
  auto refused = svc.post_json("/api/feedback", {{"content", "one ticket too many"}}, user);
  EXPECT_EQ(refused.status, 429);
  // The first ticket is only moments old, so nearly the whole hour is left and the text says 60
  // minutes. A reply that does not parse gives null for "error" and fails the comparison without
  // throwing.
  EXPECT_EQ(core::json_parse(refused.body).value_or(core::Json())["error"],
            "每个账号每小时最多提交 5 条反馈，请 60 分钟后再试");
  // The limit belongs to the account, so a second phone can still file a ticket at the same
  // moment.
  EXPECT_EQ(svc.post_json("/api/feedback", {{"content", "a colleague's ticket"}},
                          svc.sign_in("user", "13900000002"))
                .status,
            200);
}

}  // namespace
}  // namespace zuno::accounts
