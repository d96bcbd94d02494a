// The native folder dialog on the server machine: its start folder, the per-OS dialog (macOS
// osascript, Windows folder picker, zenity elsewhere when installed) and what it answers.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/process_io.hpp"

namespace zuno::service {

inline constexpr std::string_view FOLDER_DIALOG_UNSUPPORTED = "当前系统不支持弹出文件夹选择窗口";
inline constexpr std::string_view FOLDER_DIALOG_FAILED = "选择文件夹失败";
// The dialog waits for a person; after this long it is closed as failed.
inline constexpr double FOLDER_DIALOG_TIMEOUT_SEC = 1800;

// The "~"-expanded start path, or the home folder when empty; when it is not an existing folder
// its parent when that is one, else the home folder.
std::string folder_dialog_start(std::string_view start_path);

// An AppleScript string literal: quoted, backslashes and double quotes escaped.
std::string applescript_string(std::string_view text);

// The programs the dialogs run; tests replace them so that no window ever opens.
class DialogPrograms {
 public:
  virtual ~DialogPrograms() = default;
  virtual std::optional<std::string> find(std::string_view name) = 0;
  virtual core::CapturedProcess run(const std::vector<std::string>& argv, double timeout_sec) = 0;
};
std::shared_ptr<DialogPrograms> dialog_programs();
// Tests only: nullptr restores the real programs.
void set_dialog_programs_for_tests(std::shared_ptr<DialogPrograms> programs);

// The dialogs behind choose_folder_dialog, on any system (they only start programs).
// Answer {"path": …} or {"cancelled": true}; a failure throws core::Error with its text.
core::Json choose_folder_with_osascript(std::string_view prompt, const std::string& start,
                                        DialogPrograms& programs);
core::Json choose_folder_with_zenity(std::string_view prompt, const std::string& start,
                                     DialogPrograms& programs);

// The dialog of this system. Throws core::Error with the failure's text
// (FOLDER_DIALOG_UNSUPPORTED where there is none).
core::Json choose_folder_dialog(std::string_view prompt, std::string_view start_path);
// Whether this machine can show the dialog at all (a desktop session with a dialog program).
bool folder_dialog_available();

}  // namespace zuno::service
