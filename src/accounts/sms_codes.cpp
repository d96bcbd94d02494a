// SMS codes and the relay request.
#include "accounts/sms_codes.hpp"

#include <cmath>
#include <cstdint>
#include <mutex>
#include <unordered_map>

#include "accounts/account_settings.hpp"
#include "accounts/request_util.hpp"
#include "core/crypto.hpp"
#include "core/http_client.hpp"

namespace zuno::accounts {
namespace {

struct Pending {
  std::string code;
  double expires_at = 0;
  int attempts = 0;
};

struct Codes {
  std::mutex mutex;
  std::unordered_map<std::string, Pending> pending;
  std::unordered_map<std::string, double> last_send;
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
    return std::string(6 - text.size(), '0') + text;
  }
}

void give_slot_back(const std::string& phone, double reserved_at) {
  Codes& c = codes();
  std::lock_guard lock(c.mutex);
  auto it = c.last_send.find(phone);
  if (it != c.last_send.end() && it->second == reserved_at) c.last_send.erase(it);
}

}  // namespace

std::string send_sms_code(const std::string& phone) {
  const std::string url = account_settings()->sms_push_url;
  if (url.empty()) return "短信服务未配置，请联系管理员";
  const double now = accounts_now();
  Codes& c = codes();
  {
    std::lock_guard lock(c.mutex);
    auto it = c.last_send.find(phone);
    if (it != c.last_send.end() && now - it->second < SMS_SEND_INTERVAL_SECONDS) {
      long long wait = static_cast<long long>(SMS_SEND_INTERVAL_SECONDS - (now - it->second));
      return "发送太频繁，请 " + std::to_string(std::max(1LL, wait)) + " 秒后再试";
    }
    c.last_send[phone] = now;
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
    give_slot_back(phone, now);
    return "短信服务连接失败，请稍后再试";
  }
  auto status = answer->find("code");
  const bool accepted = status != answer->end() && status->is_number() && status->get<double>() == 200;
  if (!accepted) {
    give_slot_back(phone, now);
    auto msg = answer->find("msg");
    return "短信发送失败：" + (msg == answer->end() || msg->is_null() ? std::string("未知错误")
                                                                    : core::json_text(*msg));
  }
  const double sent_at = accounts_now();
  std::lock_guard lock(c.mutex);
  c.pending[phone] = Pending{code, sent_at + SMS_CODE_TTL_SECONDS, 0};
  c.last_send[phone] = sent_at;
  return "";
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
  it->second.attempts += 1;
  if (it->second.attempts > SMS_MAX_VERIFY_ATTEMPTS) {
    c.pending.erase(it);
    return "尝试次数过多，请重新获取验证码";
  }
  if (code.empty() || !constant_time_equals(code, it->second.code)) return "验证码不正确";
  c.pending.erase(it);
  return "";
}

void clear_sms_codes_for_tests() {
  Codes& c = codes();
  std::lock_guard lock(c.mutex);
  c.pending.clear();
  c.last_send.clear();
}

void set_sms_code_for_tests(const std::string& phone, const std::string& code, double expires_at) {
  Codes& c = codes();
  std::lock_guard lock(c.mutex);
  c.pending[phone] = Pending{code, expires_at, 0};
}

}  // namespace zuno::accounts
