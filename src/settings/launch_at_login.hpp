// Launch at login: what the login item runs, the Windows Run value and the macOS LaunchAgent
// that hold it, and the status object the settings page shows. The registry and the agent file
// are touched only by the per-OS files; everything that can be decided anywhere lives here.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace zuno::settings {

inline constexpr std::string_view STARTUP_RUN_KEY = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr std::string_view STARTUP_RUN_VALUE_NAME = "Zuno";
inline constexpr std::string_view STARTUP_AGENT_LABEL = "com.torvane.zuno2";
inline constexpr std::string_view STARTUP_UNSUPPORTED_MESSAGE = "当前系统暂不支持自动配置开机启动";
inline constexpr std::string_view STARTUP_READ_FAILED_MESSAGE = "开机启动配置存在，但读取内容失败";

// True on Windows and macOS.
bool startup_supported();

// Packaged: the resolved executable alone. Development build: the executable followed by
// "app", "--host", host (or "0.0.0.0"), "--port", port.
std::vector<std::string> startup_program_arguments(std::string_view host, int port);

// The arguments as one Windows command line (standard quoting rules).
std::string startup_command_line(const std::vector<std::string>& args);

// ~/Library/LaunchAgents/com.torvane.zuno2.plist.
std::filesystem::path startup_agent_path();

// The agent property list: Label, ProgramArguments, RunAtLoad, KeepAlive, WorkingDirectory,
// StandardOutPath, StandardErrorPath, in that order.
std::string launch_agent_plist(const std::vector<std::string>& args,
                               const std::filesystem::path& working_dir,
                               const std::filesystem::path& data_dir);

// The ProgramArguments of an agent property list; nothing when the text is not a property list
// whose top is a dictionary. An absent or empty array gives an empty list.
std::optional<std::vector<std::string>> parse_launch_agent_arguments(std::string_view plist);

// The macOS status of the agent at `agent_path` and its change (the folder is made as needed;
// enabling prepares the data directory). Portable, so they run against any folder.
core::Json read_launch_agent_status(const std::filesystem::path& agent_path,
                                    const std::vector<std::string>& args);
core::Json set_launch_agent_enabled(const std::filesystem::path& agent_path, bool enabled,
                                    const std::vector<std::string>& args);

// The Windows status from what reading the Run value gave: nothing (no key or no value), a
// failure, or the stored text.
struct RunValueRead {
  bool exists = false;
  bool failed = false;
  std::string value;
};
core::Json windows_startup_status(const RunValueRead& read, const std::vector<std::string>& args);

// The status on Linux and other systems without support.
core::Json unsupported_startup_status();

// The status of this system for a server bound to host:port.
core::Json read_startup_status(std::string_view host, int port);
// Registers or unregisters; the fresh status with its message. Throws core::Error with
// STARTUP_UNSUPPORTED_MESSAGE on a system without support, or the system's failure.
core::Json set_startup_enabled(bool enabled, std::string_view host, int port);

// Per-OS (launch_at_login_windows.cpp): the Run value under HKEY_CURRENT_USER.
core::Json read_windows_startup_status(std::string_view host, int port);

}  // namespace zuno::settings
