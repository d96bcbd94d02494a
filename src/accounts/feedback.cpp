// Feedback tickets.
#include "accounts/feedback.hpp"

#include <algorithm>
#include <mutex>
#include <optional>
#include <vector>

#include "accounts/account_settings.hpp"
#include "accounts/accounts_api.hpp"
#include "accounts/request_util.hpp"
#include "core/clock.hpp"
#include "core/crypto.hpp"
#include "core/fs.hpp"
#include "core/http_client.hpp"
#include "core/text.hpp"
#include "settings/data_dir.hpp"
#include "settings/runtime_log.hpp"

namespace zuno::accounts {
namespace {

// Stores feedback tickets in one JSON file and serves the handlers that list, file and answer
// them. Each change reads the whole list, edits it and writes it back under one mutex; the
// functions ending in _unlocked expect the caller to hold it. Filing a ticket saves it first, then
// pushes a notice to a relay without the lock, and on success takes the lock again to mark the
// stored copy. Users see their own tickets and administrators see all of them.
constexpr std::size_t CONTENT_MIN_CHARS = 5;
constexpr std::size_t CONTENT_MAX_CHARS = 1000;
constexpr std::size_t CONTACT_MAX_CHARS = 100;
constexpr std::size_t REPLY_MAX_CHARS = 500;

// Serialises every read-modify-write of the file, so two tickets filed at once both stay.
std::mutex& feedback_mutex() {
  // Not recursive: calling read_feedback_items or write_feedback_items while holding it would
  // deadlock, which is why the handlers use the _unlocked pair inside their own lock.
  static std::mutex* m = new std::mutex();
  return *m;
}

core::Json read_unlocked() {
  auto text = core::read_file(feedback_path());
  // A file that cannot be read or parsed counts as an empty list, so the next write replaces it.
  if (!text) return core::Json::array();
  auto parsed = core::json_parse(*text);
  if (!parsed || !parsed->is_array()) return core::Json::array();
  return std::move(*parsed);
}

void write_unlocked(core::Json items) {
  // New tickets are appended, so the front holds the oldest: with 503 items the first 3 go. The
  // size test must come first, because the unsigned subtraction would wrap for a shorter list.
  if (items.size() > FEEDBACK_KEEP_MAX)
    items.erase(items.begin(), items.begin() + static_cast<long>(items.size() - FEEDBACK_KEEP_MAX));
  settings::ensure_dirs();
  core::write_file_atomic(feedback_path(), core::json_indent2(items));
}

std::string form_encode(std::string_view text) {
  std::string encoded = core::percent_encode(text, "");
  std::string out;
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    // Turns encoded spaces into the form style: "a b" becomes "a%20b" and then "a+b". Skipping 2
    // here plus the loop's own step passes all three characters. A "%20" typed by the user arrives
    // as "%2520" and is not mistaken for a space.
    if (encoded.compare(i, 3, "%20") == 0) {
      out += '+';
      i += 2;
    } else {
      out += encoded[i];
    }
  }
  return out;
}

// A missing member, a member of another type and a non-object all give "", so a hand-edited or
// damaged ticket cannot make the handlers throw here.
std::string string_member(const core::Json& object, const char* name) {
  if (!object.is_object()) return "";
  auto it = object.find(name);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

long long created_of(const core::Json& ticket) {
  auto it = ticket.find("created_at");
  // Read as a double so that a fractional time is accepted and cut to whole seconds. A ticket
  // without a time counts as 0, which puts it outside the rate window and last in the list.
  return it != ticket.end() && it->is_number() ? static_cast<long long>(it->get<double>()) : 0;
}

// Minutes until the account may file again (rounded up), or nullopt when it may now. Counted from
// the stored tickets, so the limit holds across restarts and needs no table of its own.
std::optional<long long> filing_wait(const core::Json& items, const std::string& phone,
                                     long long now) {
  std::vector<long long> recent;
  for (const auto& ticket : items) {
    if (!ticket.is_object() || string_member(ticket, "phone") != phone) continue;
    const long long at = created_of(ticket);
    if (now - at < FEEDBACK_RATE_WINDOW_SECONDS) recent.push_back(at);
  }
  // Fewer than 5 recent tickets means there is room. This test also keeps the index below from
  // going under zero.
  if (recent.size() < FEEDBACK_MAX_PER_WINDOW) return std::nullopt;
  std::sort(recent.begin(), recent.end());
  // The oldest ticket that must age out before one more fits.
  const long long frees_at =
      recent[recent.size() - FEEDBACK_MAX_PER_WINDOW] + FEEDBACK_RATE_WINDOW_SECONDS;
  return std::max<long long>(1, (frees_at - now + 59) / 60);
}

}  // namespace

std::filesystem::path feedback_path() { return settings::data_dir() / "feedback.json"; }

core::Json read_feedback_items() {
  std::lock_guard lock(feedback_mutex());
  return read_unlocked();
}

void write_feedback_items(const core::Json& items) {
  std::lock_guard lock(feedback_mutex());
  write_unlocked(items);
}

bool push_feedback_to_wechat(const core::Json& ticket) {
  const std::string url = account_settings()->feedback_push_url;
  // No push address means no push; the ticket then simply keeps pushed as false.
  if (url.empty()) return false;
  const std::string key1 = core::utf8_prefix("Zuno工单·" + string_member(ticket, "phone"), 20);
  const std::string key2 = core::utf8_prefix(string_member(ticket, "content"), 20);
  const std::string key3 = core::local_time_text(static_cast<double>(created_of(ticket)), "%m-%d %H:%M");
  core::HttpClientRequest request;
  // The configured address may already carry a query, so the keys are joined with "&" in that case
  // and with "?" otherwise.
  request.url = url + (url.find('?') == std::string::npos ? "?" : "&") + "key1=" + form_encode(key1) +
                "&key2=" + form_encode(key2) + "&key3=" + form_encode(key3);
  request.timeout_sec = FEEDBACK_PUSH_TIMEOUT_SEC;
  core::HttpClientResponse reply = core::http_request(request);
  if (!reply.ok || reply.status >= 400) return false;
  auto answer = core::json_parse(reply.body);
  if (!answer || !answer->is_object()) return false;
  // The relay reports its own result in the body, so an HTTP success alone does not count: the
  // JSON code must be 200 as well.
  auto code = answer->find("code");
  return code != answer->end() && code->is_number() && code->get<double>() == 200;
}

HttpResponse handle_feedback_list(const HttpRequest& request) {
  auto user = current_user(request);
  if (!user) return core::error_response(401, "请先登录");
  const bool admin = string_member(*user, "role") == "admin";
  const std::string phone = string_member(*user, "phone");
  std::vector<core::Json> items;
  // Works on a copy of the list, so the lock is already released while filtering and sorting.
  for (auto& ticket : read_feedback_items()) {
    if (!ticket.is_object()) continue;
    if (admin || string_member(ticket, "phone") == phone) items.push_back(ticket);
  }
  // Newest first. Stable, so tickets filed in the same second keep their filing order.
  std::stable_sort(items.begin(), items.end(), [](const core::Json& a, const core::Json& b) {
    return created_of(a) > created_of(b);
  });
  return core::json_response({{"items", items}});
}

HttpResponse handle_feedback_submit(const HttpRequest& request) {
  auto user = current_user(request);
  if (!user) return core::error_response(401, "请先登录");
  core::Json body = read_json_object(request);
  const std::string content = core::trim(core::json_body_text(body, "content"));
  const std::string contact = core::trim(core::json_body_text(body, "contact"));
  // Lengths are counted after trimming and in characters, not bytes: five Chinese characters take
  // 15 bytes and just reach the minimum.
  if (core::utf8_length(content) < CONTENT_MIN_CHARS)
    return core::error_response(400, "请把问题描述写清楚一点（至少 5 个字）");
  if (core::utf8_length(content) > CONTENT_MAX_CHARS || core::utf8_length(contact) > CONTACT_MAX_CHARS)
    return core::error_response(400, "内容太长了：描述最多 1000 字，联系方式最多 100 字");
  const long long now = static_cast<long long>(accounts_now());
  core::Json ticket = core::Json::object();
  ticket["id"] = core::hex_encode(core::random_bytes(8));
  ticket["phone"] = string_member(*user, "phone");
  ticket["content"] = content;
  ticket["contact"] = contact;
  ticket["created_at"] = now;
  ticket["status"] = "open";
  ticket["pushed"] = false;
  {
    // The count and the append under one lock: tickets sent at once cannot all pass the limit.
    std::lock_guard lock(feedback_mutex());
    core::Json items = read_unlocked();
    // Returning here leaves the file untouched, and the guard releases the lock on the way out.
    if (auto wait = filing_wait(items, ticket["phone"].get<std::string>(), now))
      return core::error_response(429, "每个账号每小时最多提交 " +
                                           std::to_string(FEEDBACK_MAX_PER_WINDOW) +
                                           " 条反馈，请 " + std::to_string(*wait) + " 分钟后再试");
    items.push_back(ticket);
    // A failed write throws out of the handler, so no notice is sent for a ticket that was not
    // stored.
    write_unlocked(std::move(items));
  }
  // The push only once the ticket is safe: a relay that hangs or a crash meanwhile loses nothing.
  const bool pushed = push_feedback_to_wechat(ticket);
  if (pushed) {
    ticket["pushed"] = true;
    try {
      std::lock_guard lock(feedback_mutex());
      // Read again rather than reusing the earlier list, because other tickets or replies may have
      // been saved during the push. The ticket is found by id, since its position may have
      // changed.
      core::Json items = read_unlocked();
      for (auto& stored : items)
        if (stored.is_object() && string_member(stored, "id") == ticket["id"].get<std::string>())
          stored["pushed"] = true;
      write_unlocked(std::move(items));
    } catch (const std::exception&) {
      // The ticket is stored; only its push mark stays false.
    }
  }
  settings::write_runtime_log("info", "feedback_submitted", "收到工单反馈",
                              {{"phone", ticket["phone"]}, {"pushed", pushed}, {"client", request.client_ip}});
  return core::json_response({{"ok", true}, {"item", ticket}});
}

HttpResponse handle_feedback_reply(const HttpRequest& request) {
  if (auto denied = require_admin(request)) return *denied;
  // A second lookup after the access check; if the session ended in between, the empty object only
  // leaves the operator blank in the log.
  const core::Json admin = current_user(request).value_or(core::Json::object());
  core::Json body = read_json_object(request);
  const std::string id = core::trim(core::json_body_text(body, "id"));
  const std::string reply = core::trim(core::json_body_text(body, "reply"));
  if (id.empty() || reply.empty() || core::utf8_length(reply) > REPLY_MAX_CHARS)
    return core::error_response(400, "回复内容不能为空，最多 500 字");
  core::Json answered;
  {
    std::lock_guard lock(feedback_mutex());
    core::Json items = read_unlocked();
    for (auto& ticket : items) {
      // A ticket that already has a reply is not skipped: a new reply replaces the old text and
      // time.
      if (!ticket.is_object() || string_member(ticket, "id") != id) continue;
      ticket["reply"] = reply;
      ticket["status"] = "done";
      ticket["replied_at"] = static_cast<long long>(accounts_now());
      answered = ticket;
      break;
    }
    // Still null means no id matched. Leaving before the write keeps an unknown id from rewriting
    // the file.
    if (answered.is_null()) return core::error_response(404, "工单不存在");
    write_unlocked(std::move(items));
  }
  settings::write_runtime_log("info", "feedback_replied", "工单已回复",
                              {{"phone", answered.value("phone", core::Json(""))},
                               {"operator", string_member(admin, "phone")},
                               {"client", request.client_ip}});
  return core::json_response({{"ok", true}, {"item", answered}});
}

}  // namespace zuno::accounts
