// Opening things with the operating system on the machine that runs the server: a web address in
// the default browser, the macOS full-disk-access settings.
#pragma once

#include <functional>
#include <string>

namespace zuno::accounts {

// Opens an http(s) address without a shell; raises core::Error with the reason on failure.
void open_in_browser(const std::string& url);
// Tests: replaces the opener (an empty function restores the system's).
void set_browser_opener_for_tests(std::function<void(const std::string&)> opener);

// Whether this system has the full-disk-access settings (macOS only).
bool has_full_disk_access_settings();
// Starts `open` with the settings address, not waited for; raises core::Error on failure.
void open_full_disk_access_settings();

}  // namespace zuno::accounts
