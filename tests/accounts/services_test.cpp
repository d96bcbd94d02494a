/*
 * Calls the feedback, tutorial, client preference and open-link handlers directly with built
 * requests, then checks status codes, exact message texts and what the stores hold afterwards.
 * Session tokens from the fixture go into the requests, and body_of or error_of takes the answers
 * apart. Refused feedback and tutorial requests come before the accepted ones, so a refusal that
 * still stored something shows up in the later counts and file checks. A loopback relay and a
 * replaced browser opener stand where the push service and the real browser would be.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "accounts/feedback.hpp"
#include "accounts/tutorial.hpp"
#include "accounts_fixture.hpp"
#include "core/error.hpp"
#include "core/fs.hpp"
#include "core/net.hpp"
#include "settings/client_prefs.hpp"
#include "support/loopback_server.hpp"

namespace zuno::accounts {
namespace {
using test_support::AccountsTest;
using zuno::testing::LoopbackServer;

class Feedback : public AccountsTest {
 protected:
  // An empty token sends the request without a session, which the handler answers with 401.
  core::HttpResponse file(const std::string& token, const std::string& content, const std::string& contact = "") {
    return handle_feedback_submit(post("/api/feedback", {{"content", content}, {"contact", contact}}, token));
  }
};

TEST_F(Feedback, FilingPushListingAndReplies) {
  LoopbackServer relay([](const core::HttpRequest&) { return core::json_response({{"code", 200}}); });
  // The configured address already carries a query, so the push has to keep token=abc and append
  // its own keys to it.
  configure([&](AccountSettings& s) { s.feedback_push_url = relay.url("/send?token=abc"); });
  std::string user = register_user("13900000001");
  std::string other = register_user("13900000002");
  // Four characters between two spaces: six characters untrimmed and twelve bytes without the
  // spaces. The refusal shows that the minimum of five is applied after trimming and counts
  // characters, not bytes.
  EXPECT_EQ(error_of(file(user, " 四个字符 ")), "请把问题描述写清楚一点（至少 5 个字）");
  // One character over the limit of 1000. The next case is one over the contact limit of 100 and
  // shares the same message.
  EXPECT_EQ(error_of(file(user, std::string(1001, 'x'))), "内容太长了：描述最多 1000 字，联系方式最多 100 字");
  EXPECT_EQ(error_of(file(user, "五个字符呀", std::string(101, 'c'))), "内容太长了：描述最多 1000 字，联系方式最多 100 字");
  EXPECT_EQ(file("", "五个字符呀").status, 401);

  auto r = file(user, "五个字符呀 plus more words", "wx: me");
  ASSERT_EQ(r.status, 200) << r.body;
  core::Json ticket = body_of(r)["item"];
  EXPECT_EQ(ticket["pushed"], true);
  EXPECT_EQ(ticket["status"], "open");
  EXPECT_EQ(ticket["id"].get<std::string>().size(), 16u);
  auto pushed = relay.requests().at(0);
  EXPECT_EQ(pushed.method, "GET");
  EXPECT_EQ(pushed.path, "/send");
  EXPECT_EQ(core::query_value(pushed.query, "token").value_or(""), "abc");
  EXPECT_EQ(core::query_value(pushed.query, "key1").value_or(""), "Zuno工单·13900000001");
  // The content has 21 characters and key2 carries the first 20, so the final "s" is cut. Cutting
  // by bytes would end much earlier, since the five Chinese characters take three bytes apiece.
  EXPECT_EQ(core::query_value(pushed.query, "key2").value_or(""), "五个字符呀 plus more word");
  EXPECT_EQ(core::query_value(pushed.query, "key3").value_or("").size(), 11u);

  // Without a push address the ticket is still accepted and stored, and merely reports pushed as
  // false.
  configure([](AccountSettings& s) { s.feedback_push_url = ""; });
  // Moves the clock so that the tickets get different creation times and their order in the lists
  // is settled.
  advance(5);
  EXPECT_EQ(body_of(file(other, "another ticket"))["item"]["pushed"], false);
  advance(5);
  file(user, "a third ticket");

  auto own = body_of(handle_feedback_list(get("/api/feedback", user)))["items"];
  // The user's first and third tickets. The refused submissions left nothing behind, and the other
  // user's ticket is not listed.
  ASSERT_EQ(own.size(), 2u);
  // Lists run from newest to oldest, so the first ticket is at index 1 here and again in the check
  // after the reply.
  EXPECT_EQ(own[0]["content"], "a third ticket");
  std::string admin = admin_session();
  // An administrator sees the tickets of both users: two from one and one from the other.
  EXPECT_EQ(body_of(handle_feedback_list(get("/api/feedback", admin)))["items"].size(), 3u);

  auto reply = [&](const core::Json& body) { return handle_feedback_reply(post("/api/feedback-reply", body, admin)); };
  // An id of the right length, 16 characters, that belongs to no ticket.
  EXPECT_EQ(error_of(reply({{"id", "0000000000000000"}, {"reply", "好的"}})), "工单不存在");
  EXPECT_EQ(error_of(reply({{"id", ticket["id"]}, {"reply", std::string(501, 'r')}})), "回复内容不能为空，最多 500 字");
  // Two spaces trim down to an empty reply, which is refused with the same message as the 501
  // characters above.
  EXPECT_EQ(error_of(reply({{"id", ticket["id"]}, {"reply", "  "}})), "回复内容不能为空，最多 500 字");
  auto done = reply({{"id", ticket["id"]}, {"reply", " 已修复 "}});
  ASSERT_EQ(done.status, 200);
  EXPECT_EQ(body_of(done)["item"]["reply"], "已修复");
  // The reply itself moved the ticket from open to done, and its author sees that in the list.
  EXPECT_EQ(body_of(handle_feedback_list(get("/api/feedback", user)))["items"][1]["status"], "done");
  // Owning the ticket is not enough: replying takes an administrator's session.
  EXPECT_EQ(handle_feedback_reply(post("/api/feedback-reply", {{"id", ticket["id"]}, {"reply", "x"}}, user)).status, 403);
  struct stat st {};
  ASSERT_EQ(::stat(feedback_path().c_str(), &st), 0);
  // The mask drops the file type bits, which would otherwise make the comparison fail.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(Feedback, KeepsTheLastFiveHundred) {
  core::Json items = core::Json::array();
  // Fills the store to its limit through write_feedback_items, oldest first, with ids "0" to
  // "499".
  for (int i = 0; i < 500; ++i) items.push_back({{"id", std::to_string(i)}, {"phone", "13900000001"}, {"created_at", i}});
  write_feedback_items(items);
  std::string user = register_user("13900000001");
  ASSERT_EQ(file(user, "the 501st ticket").status, 200);
  core::Json kept = read_feedback_items();
  // The 501st ticket pushes out the oldest one: id "0" is gone, "1" is now first and the new
  // ticket is last at index 499. The store keeps oldest first, the reverse of what the list
  // handler returns.
  ASSERT_EQ(kept.size(), 500u);
  EXPECT_EQ(kept[0]["id"], "1");
  EXPECT_EQ(kept[499]["content"], "the 501st ticket");
}

class Tutorial : public AccountsTest {};

TEST_F(Tutorial, DefaultsSavingAndRefusals) {
  std::string admin = admin_session();
  std::string user = register_user("13900000001");
  auto steps = body_of(handle_tutorial_get(get("/api/tutorial", user)))["steps"];
  // Nothing has been saved yet, so these are the six built-in steps.
  ASSERT_EQ(steps.size(), 6u);
  EXPECT_EQ(steps[0]["icon"], "folder");
  EXPECT_EQ(steps[5]["title"], "解决不了？提交问题反馈");
  EXPECT_EQ(handle_tutorial_get(get("/api/tutorial")).status, 401);

  auto save = [&](const core::Json& s, const std::string& token) {
    return handle_tutorial_update(post("/api/tutorial", {{"steps", s}}, token));
  };
  core::Json many = core::Json::array();
  // 51 steps is one more than the handler accepts. Each step is valid by itself, so the count is
  // what gets refused.
  for (int i = 0; i < 51; ++i) many.push_back({{"title", "t"}, {"body", "b"}});
  const std::string refused = "教程内容不合法：每步都要有标题，正文别超过 4000 字";
  EXPECT_EQ(error_of(save(many, admin)), refused);
  // One blank title refuses the whole list, even though the step before it is fine.
  EXPECT_EQ(error_of(save(core::Json::array({{{"title", "ok"}}, {{"title", " "}}}), admin)), refused);
  EXPECT_EQ(error_of(save(core::Json::array({{{"title", "ok"}, {"body", std::string(4001, 'b')}}}), admin)), refused);
  EXPECT_EQ(error_of(save(core::Json::array(), admin)), refused);
  // The content would be accepted from an administrator, so the 403 comes from the role alone.
  EXPECT_EQ(save(core::Json::array({{{"title", "x"}}}), user).status, 403);
  // None of the refusals above may have created the file, or readers would stop getting the
  // built-in steps.
  EXPECT_FALSE(std::filesystem::exists(tutorial_path()));

  // Leaves 50 steps, the largest list shown to be accepted.
  many.erase(many.begin());
  // Covers the clean-up before saving: "Folder" with a capital is not a known icon and becomes
  // "pin", title and body are trimmed, and the unknown member is dropped.
  many[0] = {{"icon", "Folder"}, {"title", " 标题 "}, {"body", " 正文 "}, {"extra", 1}};
  // A known icon is kept as it is, and a step may leave out its body.
  many[1] = {{"icon", "image-search"}, {"title", "二"}};
  auto ok = save(many, admin);
  ASSERT_EQ(ok.status, 200) << ok.body;
  steps = body_of(handle_tutorial_get(get("/api/tutorial", user)))["steps"];
  ASSERT_EQ(steps.size(), 50u);
  EXPECT_EQ(steps[0], (core::Json{{"icon", "pin"}, {"title", "标题"}, {"body", "正文"}}));
  EXPECT_EQ(steps[1]["icon"], "image-search");

  // A stored but empty list counts as no tutorial, so reading falls back to the six built-in
  // steps.
  core::write_file(tutorial_path(), R"({"steps": []})");
  EXPECT_EQ(read_tutorial_steps().size(), 6u);
}

class LocalServices : public AccountsTest {};

TEST_F(LocalServices, ClientPrefsOnlyForThisMachine) {
  settings::update_client_pref("zuno:accounts", "[]");
  EXPECT_EQ(body_of(handle_client_prefs_get(get("/api/client-prefs")))["prefs"]["zuno:accounts"], "[]");
  const std::string far = "203.0.113.9";
  // Guards the cases below: if this address counted as local, they would test nothing.
  ASSERT_FALSE(core::is_local_client(far));
  // A remote reader gets an empty object instead of an error, although a preference is stored. A
  // remote write is refused with 403.
  EXPECT_EQ(body_of(handle_client_prefs_get(get("/api/client-prefs", "", far))), (core::Json{{"prefs", core::Json::object()}}));
  auto remote = handle_client_prefs_set(post("/api/client-prefs", {{"key", "zuno:x"}, {"value", "1"}}, "", far));
  EXPECT_EQ(remote.status, 403);
  EXPECT_EQ(error_of(remote), "仅本机可修改本机偏好");
  EXPECT_EQ(error_of(handle_client_prefs_set(post("/api/client-prefs", {{"key", "theme"}, {"value", "1"}}))), "无效的键");
  // The prefix is right, so what gets refused is the length: 5 + 60 = 65 characters.
  EXPECT_EQ(error_of(handle_client_prefs_set(post("/api/client-prefs", {{"key", "zuno:" + std::string(60, 'k')}}))), "无效的键");
  // Valid JSON, but an array where the handler needs an object.
  core::HttpRequest list = post("/api/client-prefs", core::Json::array());
  EXPECT_EQ(error_of(handle_client_prefs_set(list)), "参数错误");
  // The key is trimmed before it is checked and stored, as the read below under "zuno:theme"
  // shows.
  EXPECT_EQ(handle_client_prefs_set(post("/api/client-prefs", {{"key", " zuno:theme "}, {"value", "dark"}})).status, 200);
  EXPECT_EQ(settings::read_client_prefs()["zuno:theme"], "dark");
  // Leaving out the value deletes the preference.
  EXPECT_EQ(handle_client_prefs_set(post("/api/client-prefs", {{"key", "zuno:theme"}})).status, 200);
  EXPECT_FALSE(settings::read_client_prefs().contains("zuno:theme"));
}

TEST_F(LocalServices, OpenUrlOnlyHttpAndNoFullDiskAccessHere) {
  std::vector<std::string> opened;
  // Records the addresses instead of starting a browser. The opener refers to the local vector, so
  // it must not be called once this test has ended.
  set_browser_opener_for_tests([&](const std::string& url) { opened.push_back(url); });
  std::string user = register_user("13900000001");
  for (const char* url : {"file:///etc/passwd", "javascript:alert(1)", " ftp://x", ""}) {
    auto r = handle_open_url(post("/api/open-url", {{"url", url}}, user));
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(error_of(r), "只允许打开 http(s) 链接");
  }
  EXPECT_EQ(handle_open_url(post("/api/open-url", {{"url", " https://example.com/a?b=1 "}}, user)).status, 200);
  // Exactly one entry, trimmed: the four refused addresses never reached the opener.
  EXPECT_EQ(opened, (std::vector<std::string>{"https://example.com/a?b=1"}));
  EXPECT_EQ(handle_open_url(post("/api/open-url", {{"url", "http://x"}})).status, 401);
  // An opener that throws becomes an error answer, with the exception's text after the fixed
  // prefix.
  set_browser_opener_for_tests([](const std::string&) { throw core::Error(core::ErrorKind::io, "no browser"); });
  EXPECT_EQ(error_of(handle_open_url(post("/api/open-url", {{"url", "http://x"}}, user))), "打开失败：no browser");
  // This refusal is the answer outside macOS, so the expectation ties the test to such a system.
  auto fda = handle_open_fda_settings(post("/api/open-fda-settings", core::Json::object(), user));
  EXPECT_EQ(fda.status, 400);
  EXPECT_EQ(error_of(fda), "仅 macOS 需要此设置");
}

}  // namespace
}  // namespace zuno::accounts
