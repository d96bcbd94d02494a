// The tutorial and its endpoints.
#include "accounts/tutorial.hpp"

#include <mutex>

#include "accounts/accounts_api.hpp"
#include "accounts/request_util.hpp"
#include "core/fs.hpp"
#include "core/text.hpp"
#include "settings/data_dir.hpp"
#include "settings/runtime_log.hpp"

namespace zuno::accounts {
namespace {

// Serves the tutorial steps to clients that pass the login check and lets an administrator replace
// them. Reading falls back to the built-in steps when the saved file is missing, malformed or has
// no filled "steps" array. An update is cleaned first, and one bad step refuses the whole
// submission, so the file changes only for a list that passed entirely. Writers share a mutex;
// readers take none and rely on the file being replaced in one piece.
constexpr std::size_t TITLE_MAX_CHARS = 100;
constexpr std::size_t BODY_MAX_CHARS = 4000;
constexpr std::size_t ICON_MAX_CHARS = 40;

// Allocated once and never freed, so the mutex outlives static destruction and a late request at
// exit can still lock it.
std::mutex& tutorial_mutex() {
  static std::mutex* m = new std::mutex();
  return *m;
}

// An empty name passes, so the caller tests for that itself. Counting bytes is enough because the
// accepted characters are all ASCII.
bool icon_ok(const std::string& icon) {
  if (icon.size() > ICON_MAX_CHARS) return false;
  for (char c : icon)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

core::Json step(const char* icon, const char* title, const char* body) {
  return {{"icon", icon}, {"title", title}, {"body", body}};
}

}  // namespace

std::filesystem::path tutorial_path() { return settings::data_dir() / "tutorial.json"; }

core::Json default_tutorial_steps() {
  return core::Json::array({
      step("folder", "第一步：添加素材库路径",
           "在「素材库」页添加要搜索的文件夹：共享盘（如 /Volumes/设计素材 或 \\\\服务器\\共享）"
           "或本机文件夹都可以，可以添加多个，只有勾选的素材库会被索引和搜索。预览缓存文件夹放在本机"
           "硬盘上最快；放在共享盘上时，多台电脑可以共用同一份缓存。"),
      step("sync", "第二步：更新索引",
           "在「素材库」页点击「更新索引」。第一次是全量索引，几万张图片可能需要几十分钟，进度可以在"
           "「状态」页查看。打开了自动更新时，系统会按「设置」页显示的间隔自动检查新增、修改和删除的文件；"
           "没有打开时，添加或修改素材后再点一次「更新索引」。"),
      step("image-search", "第三步：上传图片开始找图",
           "在「找图」页选择图片、把图片拖进来，或者直接粘贴（Windows 按 Ctrl+V，Mac 按 ⌘V），搜索会"
           "立刻开始。「结果数量」设置最多显示几张（默认前 20 张），「最低相似度」默认 80，找不到时可以"
           "调低一些；还可以按素材库和文件夹缩小搜索范围。"),
      step("image", "第四步：使用搜索结果",
           "结果按相似度从高到低排列，点缩略图可以看大图。每个结果都显示文件的完整路径，复制后到共享盘"
           "里就能找到原文件。PSD、PSB 和 AI 文件也能搜到，会用生成的预览图显示。"),
      step("list", "遇到问题：先看「错误」页",
           "预览失败或读不出来的设计文件会列在「错误」页，不是图片或已损坏的文件列在「状态」页。请先检查共享盘连接，修复或删除损坏的"
           "文件后更新索引；不重要的文件可以点「忽略」。处理完后再更新一次索引。"),
      step("share", "解决不了？提交问题反馈",
           "如果以上步骤都解决不了，请在「设置」页的「问题反馈」里说明你做了什么、出现了什么情况，"
           "并附上「错误」页里的文件路径；也可以下载「诊断信息」一起发给客服。"),
  });
}

core::Json read_tutorial_steps() {
  auto text = core::read_file(tutorial_path());
  if (!text) return default_tutorial_steps();
  auto parsed = core::json_parse(*text);
  if (!parsed || !parsed->is_object()) return default_tutorial_steps();
  auto steps = parsed->find("steps");
  if (steps == parsed->end() || !steps->is_array() || steps->empty()) return default_tutorial_steps();
  core::Json out = core::Json::array();
  // Objects pass as stored: the length and icon rules are applied on submission, not here.
  for (const auto& s : *steps)
    if (s.is_object()) out.push_back(s);
  return out;
}

std::optional<core::Json> sanitize_tutorial_steps(const core::Json& steps) {
  // An empty list is refused because read_tutorial_steps would take it for nothing saved and show
  // the defaults.
  if (!steps.is_array() || steps.empty() || steps.size() > TUTORIAL_MAX_STEPS) return std::nullopt;
  core::Json clean = core::Json::array();
  for (const auto& s : steps) {
    if (!s.is_object()) return std::nullopt;
    std::string title = core::trim(core::json_member_text(s, "title"));
    std::string body = core::trim(core::json_member_text(s, "body"));
    // Counted in characters after trimming: 100 Chinese characters (300 bytes) still fit, while a
    // title of spaces counts 0 and is refused.
    const std::size_t title_chars = core::utf8_length(title);
    if (title_chars < 1 || title_chars > TITLE_MAX_CHARS) return std::nullopt;
    if (core::utf8_length(body) > BODY_MAX_CHARS) return std::nullopt;
    std::string icon = core::trim(core::json_member_text(s, "icon"));
    // A missing or malformed icon is replaced, unlike a bad title or body, which refuses the
    // submission.
    if (icon.empty() || !icon_ok(icon)) icon = "pin";
    // Rebuilt from the three known keys, so extra members sent by the client never reach the file.
    clean.push_back({{"icon", icon}, {"title", title}, {"body", body}});
  }
  return clean;
}

void write_tutorial_steps(const core::Json& steps) {
  std::lock_guard lock(tutorial_mutex());
  settings::ensure_dirs();
  core::write_file_atomic(tutorial_path(), core::json_indent2(core::Json{{"steps", steps}}));
}

HttpResponse handle_tutorial_get(const HttpRequest& request) {
  if (auto denied = require_auth(request)) return *denied;
  return core::json_response({{"steps", read_tutorial_steps()}});
}

HttpResponse handle_tutorial_update(const HttpRequest& request) {
  if (auto denied = require_admin(request)) return *denied;
  const core::Json admin = current_user(request).value_or(core::Json::object());
  core::Json body = read_json_object(request);
  // Without "steps" a null value goes in, which fails the array test and ends in the 400 below.
  auto clean = sanitize_tutorial_steps(body.contains("steps") ? body["steps"] : core::Json());
  if (!clean) return core::error_response(400, "教程内容不合法：每步都要有标题，正文别超过 4000 字");
  write_tutorial_steps(*clean);
  settings::write_runtime_log("info", "tutorial_updated", "教程内容已更新",
                              {{"steps", clean->size()},
                               {"operator", admin.value("phone", core::Json(""))},
                               {"client", request.client_ip}});
  return core::json_response({{"ok", true}, {"steps", *clean}});
}

}  // namespace zuno::accounts
