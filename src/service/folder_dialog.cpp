// Folder dialog: start folder, AppleScript quoting, the osascript and zenity dialogs, and the
// dialog of systems other than Windows and macOS.
#include "service/folder_dialog.hpp"

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "core/error.hpp"
#include "core/text.hpp"

namespace zuno::service {
namespace {

// Asks for a folder by running an external dialog program and turning its exit code and output
// into JSON. A start path is first settled by folder_dialog_start, then passed in the arguments of
// osascript or zenity, which run through a DialogPrograms object. That object is either the real
// one or a process-wide replacement kept behind a lock. The dialog functions take it as a
// parameter, so one dialog uses the same object from start to end.
class RealPrograms final : public DialogPrograms {
 public:
  std::optional<std::string> find(std::string_view name) override {
    return core::find_executable(name);
  }
  core::CapturedProcess run(const std::vector<std::string>& argv, double timeout_sec) override {
    return core::run_process_capture(argv, timeout_sec);
  }
};

std::mutex programs_lock;
std::shared_ptr<DialogPrograms> programs_override;

// The error_code form makes a path that cannot be examined count as no folder instead of throwing.
bool is_dir(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::is_directory(p, ec);
}

}  // namespace

std::shared_ptr<DialogPrograms> dialog_programs() {
  std::lock_guard lock(programs_lock);
  if (programs_override) return programs_override;
  static const std::shared_ptr<DialogPrograms> real = std::make_shared<RealPrograms>();
  return real;
}

void set_dialog_programs_for_tests(std::shared_ptr<DialogPrograms> programs) {
  std::lock_guard lock(programs_lock);
  programs_override = std::move(programs);
}

std::string folder_dialog_start(std::string_view start_path) {
  const std::string home = core::home_dir();
  const std::string trimmed = core::trim(start_path);
  const std::string start = trimmed.empty() ? home : core::expand_user(trimmed);
  if (is_dir(start)) return start;
  // Goes up one level only: with "/pics/2024" gone, "/pics" is tried and then home. A bare name
  // has an empty parent and goes straight to home.
  const auto parent = std::filesystem::path(start).parent_path();
  if (!parent.empty() && is_dir(parent)) return parent.string();
  return home;
}

std::string applescript_string(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    // Without the backslash, a quote in a folder name would end the literal early: a"b becomes
    // "a\"b".
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

core::Json choose_folder_with_osascript(std::string_view prompt, const std::string& start,
                                        DialogPrograms& programs) {
  // Each -e adds one line of script; the first sets the variable that the second uses.
  const std::vector<std::string> argv = {
      "osascript", "-e", "set startFolder to POSIX file " + applescript_string(start),
      "-e",
      "POSIX path of (choose folder with prompt " + applescript_string(prompt) +
          " default location startFolder)"};
  core::CapturedProcess run = programs.run(argv, FOLDER_DIALOG_TIMEOUT_SEC);
  if (run.result.started && !run.result.timed_out && run.result.exit_code == 0)
    return {{"path", core::trim(run.out)}};
  std::string text = core::trim(run.err);
  if (text.empty()) text = core::trim(run.out);
  // A cancelled dialog also ends with a failure exit code, so only the message, English or
  // Chinese, tells it from a real error.
  if (core::contains(text, "User canceled") || core::contains(text, "用户已取消"))
    return {{"cancelled", true}};
  throw core::Error(core::ErrorKind::unavailable,
                    text.empty() ? std::string(FOLDER_DIALOG_FAILED) : text);
}

core::Json choose_folder_with_zenity(std::string_view prompt, const std::string& start,
                                     DialogPrograms& programs) {
  auto zenity = programs.find("zenity");
  if (!zenity) throw core::Error(core::ErrorKind::unavailable, std::string(FOLDER_DIALOG_UNSUPPORTED));
  std::string start_arg = start;
  if (!start_arg.ends_with('/')) start_arg += '/';  // zenity opens inside a folder given with "/"
  const std::vector<std::string> argv = {*zenity, "--file-selection", "--directory",
                                         "--title=" + std::string(prompt),
                                         "--filename=" + start_arg};
  core::CapturedProcess run = programs.run(argv, FOLDER_DIALOG_TIMEOUT_SEC);
  if (!run.result.started) throw core::Error(core::ErrorKind::unavailable, std::string(FOLDER_DIALOG_UNSUPPORTED));
  if (!run.result.timed_out && run.result.exit_code == 0) {
    // Only line ends are cut, not spaces, because a folder name may itself end in a space.
    std::string chosen = run.out;
    while (!chosen.empty() && (chosen.back() == '\n' || chosen.back() == '\r')) chosen.pop_back();
    // A success without a path falls through to the error at the end, since its exit code is 0 and
    // not 1.
    if (!chosen.empty()) return {{"path", chosen}};
  }
  // zenity answers 1 when the person closes or cancels the dialog.
  if (!run.result.timed_out && run.result.exit_code == 1) return {{"cancelled", true}};
  // The error text is taken from stderr, then stdout, then the fixed message.
  std::string text = core::trim(run.err);
  if (text.empty()) text = core::trim(run.out);
  throw core::Error(core::ErrorKind::unavailable,
                    text.empty() ? std::string(FOLDER_DIALOG_FAILED) : text);
}

bool folder_dialog_available() {
#if defined(_WIN32) || defined(__APPLE__)
  return true;
#else
  // zenity needs a desktop session to draw its window in.
  const char* x11 = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  // A variable that is set but empty counts as no session.
  if (!(x11 && *x11) && !(wayland && *wayland)) return false;
  return dialog_programs()->find("zenity").has_value();
#endif
}

#if !defined(_WIN32) && !defined(__APPLE__)

core::Json choose_folder_dialog(std::string_view prompt, std::string_view start_path) {
  // The temporary shared_ptr lives until the whole call returns, so replacing the programs
  // meanwhile cannot destroy the object in use.
  return choose_folder_with_zenity(prompt, folder_dialog_start(start_path), *dialog_programs());
}

#endif

}  // namespace zuno::service
