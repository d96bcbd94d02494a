// SMS codes and the relay request.
#include "accounts/sms_codes.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "accounts/account_settings.hpp"
#include "accounts/request_util.hpp"
#include "core/crypto.hpp"
#include "core/http_client.hpp"

namespace zuno::accounts {
namespace {

// Issues login codes by SMS through a relay and checks them once. send_sms_code tests all limits
// and reserves a slot for phone and address under one lock, calls the relay unlocked, then either
// gives the slots back or stores the code as pending. verify_sms_code consumes that entry on
// success, expiry or too many tries. The send log helpers take no lock themselves: their callers
// hold the mutex of Codes.
struct Pending {
  std::string code;
  double expires_at = 0;
  int attempts = 0;
};

// Accepted (or reserved) send times of one key, oldest first, within the last day.
using SendLog = std::vector<double>;
struct SendLogs {
  std::unordered_map<std::string, SendLog> entries;
  std::size_t sweep_at = SMS_SEND_LOGS_SWEEP_AT;  // moves up when a sweep frees little
};

struct Codes {
  std::mutex mutex;
  std::unordered_map<std::string, Pending> pending;
  // Holds the reservation time while the relay is being asked, then the time of its acceptance.
  std::unordered_map<std::string, double> last_send;
  SendLogs by_phone;
  SendLogs by_address;
};

Codes& codes() {
  static Codes* instance = new Codes();
  return *instance;
}

// Uniform below one million: 32-bit draws above the largest multiple are drawn again.
std::string draw_code() {
  constexpr std::uint32_t limit = 4294000000u;  // 4294 * 1000000
  for (;;) {
    std::string bytes = core::random_bytes(4);
    std::uint32_t v = 0;
    for (char b : bytes) v = (v << 8) | static_cast<unsigned char>(b);
    if (v >= limit) continue;
    std::string text = std::to_string(v % 1000000);
    // Pads with leading zeros to six digits: 42 becomes "000042".
    return std::string(6 - text.size(), '0') + text;
  }
}

// Relies on the log being oldest first: everything before the first time still within the day is
// dropped.
void forget_old(SendLog& log, double now) {
  log.erase(log.begin(), std::find_if(log.begin(), log.end(),
                                      [&](double at) { return now - at < SMS_DAY_SECONDS; }));
}

// Seconds until the key may send again, 0 when it may now.
double send_wait(SendLogs& logs, const std::string& key, double now) {
  auto it = logs.entries.find(key);
  if (it == logs.entries.end()) return 0;
  SendLog& log = it->second;
  forget_old(log, now);
  double wait = 0;
  // The wait ends when enough old sends have left the window. With a limit of 3 and sends at 10,
  // 20, 30 and 40, index 1 is the one from 20: once it expires only two count.
  if (log.size() >= SMS_DAY_MAX) wait = log[log.size() - SMS_DAY_MAX] + SMS_DAY_SECONDS - now;
  const auto recent = static_cast<std::size_t>(std::count_if(
      log.begin(), log.end(), [&](double at) { return now - at < SMS_SHORT_WINDOW_SECONDS; }));
  if (recent >= SMS_SHORT_WINDOW_MAX)
    wait = std::max(wait, log[log.size() - SMS_SHORT_WINDOW_MAX] + SMS_SHORT_WINDOW_SECONDS - now);
  return std::max(0.0, wait);
}

// Keys idle for a day go once the table is large; a flood over many keys loses the older half.
void bound(SendLogs& logs, double now) {
  auto& entries = logs.entries;
  if (entries.size() < logs.sweep_at) return;
  // Also removes empty logs, so that back() below always has an element.
  std::erase_if(entries, [&](const auto& item) {
    return item.second.empty() || now - item.second.back() >= SMS_DAY_SECONDS;
  });
  if (entries.size() >= SMS_SEND_LOGS_MAX) {
    std::vector<double> latest;
    latest.reserve(entries.size());
    for (const auto& item : entries) latest.push_back(item.second.back());
    auto middle = latest.begin() + static_cast<long>(latest.size() / 2);
    // Finds the median of the last send times without a full sort. For 5, 1, 9 and 7 the middle is
    // 7, so 1, 5 and 7 go and 9 stays; times equal to the cut go too.
    std::nth_element(latest.begin(), middle, latest.end());
    const double cut = *middle;
    std::erase_if(entries, [&](const auto& item) { return item.second.back() <= cut; });
  }
  // Leaves room for half as many entries again, within the two constants, so that a full table of
  // active keys is not scanned at every send.
  logs.sweep_at = std::min(SMS_SEND_LOGS_MAX,
                           std::max(SMS_SEND_LOGS_SWEEP_AT, entries.size() + entries.size() / 2));
}

void reserve(SendLogs& logs, const std::string& key, double now) {
  // Runs before the insertion, so the new entry cannot fall victim to the sweep.
  bound(logs, now);
  logs.entries[key].push_back(now);
}

void release(SendLogs& logs, const std::string& key, double reserved_at) {
  auto it = logs.entries.find(key);
  if (it == logs.entries.end()) return;
  // Exact comparison of doubles works because the caller passes back the very value it reserved.
  auto at = std::find(it->second.begin(), it->second.end(), reserved_at);
  if (at != it->second.end()) it->second.erase(at);
  if (it->second.empty()) logs.entries.erase(it);
}

std::string wait_text(double seconds) {
  // Rounds up: 30 seconds give 1 minute and 3600 give 60 minutes, while 3601 give 61 minutes and
  // so are shown as 2 hours.
  const auto minutes = static_cast<long long>(std::ceil(seconds / 60));
  if (minutes <= 60) return std::to_string(std::max(1LL, minutes)) + " 分钟";
  return std::to_string(static_cast<long long>(std::ceil(seconds / 3600))) + " 小时";
}

void give_slot_back(const std::string& phone, const std::string& client_ip, double reserved_at) {
  Codes& c = codes();
  std::lock_guard lock(c.mutex);
  auto it = c.last_send.find(phone);
  // Erased only while it is still this request's reservation; a later send to the same phone may
  // have replaced it.
  if (it != c.last_send.end() && it->second == reserved_at) c.last_send.erase(it);
  release(c.by_phone, phone, reserved_at);
  release(c.by_address, client_ip, reserved_at);
}

}  // namespace

SmsSendResult send_sms_code(const std::string& phone, const std::string& client_ip) {
  const std::string url = account_settings()->sms_push_url;
  if (url.empty()) return {400, "短信服务未配置，请联系管理员"};
  const double now = accounts_now();
  Codes& c = codes();
  {
    // Checking and reserving under one lock keeps two simultaneous requests from both passing the
    // same limit. The lock ends with this block, so a slow relay does not stall other phones.
    std::lock_guard lock(c.mutex);
    auto it = c.last_send.find(phone);
    if (it != c.last_send.end() && now - it->second < SMS_SEND_INTERVAL_SECONDS) {
      long long wait = static_cast<long long>(SMS_SEND_INTERVAL_SECONDS - (now - it->second));
      // The remainder was truncated, so a wait under one second is raised to 1 instead of showing
      // 0.
      return {400, "发送太频繁，请 " + std::to_string(std::max(1LL, wait)) + " 秒后再试"};
    }
    if (double wait = send_wait(c.by_phone, phone, now); wait > 0)
      return {429, "该手机号获取验证码次数过多，请 " + wait_text(wait) + "后再试"};
    if (double wait = send_wait(c.by_address, client_ip, now); wait > 0)
      return {429, "该网络地址获取验证码次数过多，请 " + wait_text(wait) + "后再试"};
    c.last_send[phone] = now;
    reserve(c.by_phone, phone, now);
    reserve(c.by_address, client_ip, now);
  }
  const std::string code = draw_code();
  core::HttpClientRequest request;
  request.method = "POST";
  request.url = url;
  request.headers.emplace_back("Content-Type", "application/json");
  request.body = core::json_spaced(core::Json{{"code", code}, {"targets", phone}});
  request.timeout_sec = SMS_RELAY_TIMEOUT_SEC;
  core::HttpClientResponse reply = core::http_request(request);
  std::optional<core::Json> answer;
  if (reply.ok && reply.status < 400) answer = core::json_parse(reply.body);
  if (!answer || !answer->is_object()) {
    give_slot_back(phone, client_ip, now);
    return {400, "短信服务连接失败，请稍后再试"};
  }
  auto status = answer->find("code");
  // Success needs a numeric 200 in the answer's body; the text "200" is refused.
  const bool accepted = status != answer->end() && status->is_number() && status->get<double>() == 200;
  if (!accepted) {
    give_slot_back(phone, client_ip, now);
    auto msg = answer->find("msg");
    return {400,
            "短信发送失败：" + (msg == answer->end() || msg->is_null() ? std::string("未知错误")
                                                                       : core::json_text(*msg))};
  }
  // Read again because the relay call takes time: lifetime and resend interval count from its
  // answer, while the send logs keep the reserved time.
  const double sent_at = accounts_now();
  std::lock_guard lock(c.mutex);
  // Replaces any earlier code and resets its attempts. Until this point, and after a failed send,
  // an earlier code remains usable.
  c.pending[phone] = Pending{code, sent_at + SMS_CODE_TTL_SECONDS, 0};
  c.last_send[phone] = sent_at;
  // Pending codes of numbers that never came back to use them would pile up under a flood.
  if (c.pending.size() >= SMS_SEND_LOGS_SWEEP_AT)
    std::erase_if(c.pending, [&](const auto& item) { return sent_at > item.second.expires_at; });
  if (c.last_send.size() >= SMS_SEND_LOGS_SWEEP_AT)
    std::erase_if(c.last_send, [&](const auto& item) {
      return sent_at - item.second >= SMS_SEND_INTERVAL_SECONDS;
    });
  return {200, ""};
}

std::string verify_sms_code(const std::string& phone, const std::string& code) {
  const double now = accounts_now();
  Codes& c = codes();
  std::lock_guard lock(c.mutex);
  auto it = c.pending.find(phone);
  if (it == c.pending.end()) return "请先获取验证码";
  if (now > it->second.expires_at) {
    c.pending.erase(it);
    return "验证码已过期，请重新获取";
  }
  // Counted before the comparison, so right and wrong guesses both use up a try. The try that
  // reaches the maximum is still compared; the next one deletes the code.
  it->second.attempts += 1;
  if (it->second.attempts > SMS_MAX_VERIFY_ATTEMPTS) {
    c.pending.erase(it);
    return "尝试次数过多，请重新获取验证码";
  }
  if (code.empty() || !constant_time_equals(code, it->second.code)) return "验证码不正确";
  // A code works once: a second request with it is told to fetch a new one.
  c.pending.erase(it);
  return "";
}

void clear_sms_codes_for_tests() {
  Codes& c = codes();
  std::lock_guard lock(c.mutex);
  c.pending.clear();
  c.last_send.clear();
  // A fresh SendLogs also resets the sweep threshold, which clearing the entries alone would leave
  // raised.
  c.by_phone = SendLogs{};
  c.by_address = SendLogs{};
}

void set_sms_code_for_tests(const std::string& phone, const std::string& code, double expires_at) {
  Codes& c = codes();
  std::lock_guard lock(c.mutex);
  c.pending[phone] = Pending{code, expires_at, 0};
}

}  // namespace zuno::accounts
