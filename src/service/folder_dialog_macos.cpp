// The folder dialog on macOS: "choose folder" through osascript.
#include "service/folder_dialog.hpp"

namespace zuno::service {

core::Json choose_folder_dialog(std::string_view prompt, std::string_view start_path) {
  return choose_folder_with_osascript(prompt, folder_dialog_start(start_path), *dialog_programs());
}

}  // namespace zuno::service
