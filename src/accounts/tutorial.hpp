// The getting-started tutorial (tutorial.json, else the six default steps).
#pragma once

#include <filesystem>
#include <optional>

#include "core/json.hpp"

namespace zuno::accounts {

inline constexpr std::size_t TUTORIAL_MAX_STEPS = 50;

std::filesystem::path tutorial_path();
core::Json default_tutorial_steps();
// The saved steps (their object elements), or the defaults when nothing usable is saved.
core::Json read_tutorial_steps();
// Clean steps {icon, title, body}, or nullopt when the submission breaks a rule.
std::optional<core::Json> sanitize_tutorial_steps(const core::Json& steps);
void write_tutorial_steps(const core::Json& steps);

}  // namespace zuno::accounts
