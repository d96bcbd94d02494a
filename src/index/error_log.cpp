// Index error files in the data directory; readers tolerate half-written and damaged files.
#include "index/error_log.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <system_error>

#include "core/clock.hpp"
#include "core/fs.hpp"
#include "core/text.hpp"
#include "index/path_text.hpp"
#include "settings/data_dir.hpp"

namespace zuno::index {
namespace fs = std::filesystem;

namespace {

// Keeps the errors of an index run and the persistent list of paths to ignore. Exceptions become
// ItemErrors, which are appended to a log as one JSON object per line while a bounded sample
// gathers in memory for the summary. The error page joins the log, or the summary when there is no
// log, with the ignore list and leaves ignored paths out. Paths match only in the form
// normalize_error_path gives them. A run has to reset the files before recording, since records
// are appended to whatever is there.
std::mutex g_ignore_mutex;  // ignore and restore read-modify-write the whole list

// The normalised path is the key; the name is derived from it and computed again on every save.
struct IgnoreEntry {
  std::string path;
  std::string name;
  double ignored_at = 0;
};

// "/a/b.png" gives "b.png"; a path without a separator comes back whole, and one that ends in a
// separator gives "".
std::string last_component(const std::string& path) {
  if (path.empty()) return {};
#ifdef _WIN32
  auto pos = path.find_last_of("/\\");
#else
  auto pos = path.rfind('/');
#endif
  return pos == std::string::npos ? path : path.substr(pos + 1);
}

std::optional<double> as_number(const core::Json& v) {
  if (v.is_number()) return v.get<double>();
  if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
  if (v.is_string()) {
    std::string s = core::trim(v.get<std::string>());
    if (s.empty()) return std::nullopt;
    try {
      std::size_t used = 0;
      double d = std::stod(s, &used);
      // The whole text must be a number: "12.5" is accepted, while "12x" stops after two of its
      // three characters and counts as no number. Text that stod rejects outright throws and ends
      // the same way.
      if (used == s.size()) return d;
    } catch (...) {
    }
  }
  return std::nullopt;
}

// Entries by path in load order (a later entry replaces an earlier one's values).
std::vector<IgnoreEntry> load_ignore_entries() {
  std::vector<IgnoreEntry> out;
  auto text = core::read_file(ignored_index_errors_path());
  if (!text) return out;
  auto parsed = core::json_parse(*text);
  if (!parsed) return out;
  core::Json items;
  if (parsed->is_object()) {
    auto it = parsed->find("items");
    // A non-empty "items" array wins; when it is empty or absent, "paths" is used instead. If
    // neither is an array, `items` stays null and the list loads as empty.
    if (it != parsed->end() && it->is_array() && !it->empty()) {
      items = *it;
    } else {
      auto pt = parsed->find("paths");
      if (pt != parsed->end() && pt->is_array()) items = *pt;
    }
  } else if (parsed->is_array()) {
    items = *parsed;
  }
  if (!items.is_array()) return out;
  // Entries without a usable time all share this one value, so they tie when sorted by time.
  double now = core::unix_now();
  std::map<std::string, std::size_t> index;
  for (const auto& item : items) {
    std::string raw;
    std::optional<double> at;
    if (item.is_object()) {
      auto p = item.find("path");
      if (p != item.end()) raw = p->is_string() ? p->get<std::string>() : p->dump();
      auto t = item.find("ignored_at");
      if (t != item.end()) at = as_number(*t);
    } else {
      raw = item.is_string() ? item.get<std::string>() : item.dump();
    }
    // Stored paths are normalised again on loading, so an entry written by hand or in another
    // spelling still matches.
    std::string path = normalize_error_path(core::trim(raw));
    if (path.empty()) continue;
    IgnoreEntry e{path, last_component(path), at.value_or(now)};
    auto found = index.find(path);
    if (found != index.end()) {
      // `index` holds positions in `out`. They stay valid because nothing is removed or reordered
      // during loading.
      out[found->second] = e;
    } else {
      index[path] = out.size();
      out.push_back(e);
    }
  }
  return out;
}

// Newest first. Equal times fall back to the path in descending order, which keeps entries that
// got the same default time in a fixed order.
void sort_entries(std::vector<IgnoreEntry>& entries) {
  std::sort(entries.begin(), entries.end(), [](const IgnoreEntry& a, const IgnoreEntry& b) {
    if (a.ignored_at != b.ignored_at) return a.ignored_at > b.ignored_at;
    return a.path > b.path;
  });
}

core::Json entry_json(const IgnoreEntry& e) {
  return core::Json{{"path", e.path}, {"name", e.name}, {"ignored_at", e.ignored_at}};
}

// Callers hold g_ignore_mutex from the load to this save. Whichever of the accepted shapes was
// loaded, the file is written back as an object with "items".
void save_ignore_entries(std::vector<IgnoreEntry> entries) {
  settings::ensure_dirs();
  for (auto& e : entries) e.name = last_component(e.path);
  sort_entries(entries);
  core::Json items = core::Json::array();
  for (const auto& e : entries) items.push_back(entry_json(e));
  core::write_file_atomic(ignored_index_errors_path(), core::json_indent2(core::Json{{"items", items}}));
}

// not_a_directory counts as missing too: it is what a lookup of "/a/b.png" reports once "/a" has
// become a plain file.
bool is_missing_code(const std::error_code& code) {
  return code == std::errc::no_such_file_or_directory || code == std::errc::not_a_directory;
}

}  // namespace

ItemError ItemError::from(const std::exception& e) {
  ItemError out;
  out.message = e.what();
  // The first cast that matches decides, so a core::Error keeps the kind it was thrown with. An
  // exception that matches none leaves `kind` empty.
  if (const auto* ze = dynamic_cast<const core::Error*>(&e)) {
    out.kind = ze->kind();
  } else if (const auto* fe = dynamic_cast<const fs::filesystem_error*>(&e)) {
    out.kind = is_missing_code(fe->code()) ? core::ErrorKind::not_found : core::ErrorKind::io;
  } else if (const auto* se = dynamic_cast<const std::system_error*>(&e)) {
    out.kind = is_missing_code(se->code()) ? core::ErrorKind::not_found : core::ErrorKind::io;
  } else if (dynamic_cast<const std::bad_alloc*>(&e)) {
    out.kind = core::ErrorKind::resource;
  }
  out.type = out.kind ? std::string(core::error_kind_name(*out.kind)) : "Error";
  return out;
}

ItemError ItemError::from_current() {
  try {
    // Rethrows the exception being handled so that it can be caught by type; with none being
    // handled, this would end the process.
    throw;
  } catch (const std::exception& e) {
    return from(e);
  } catch (...) {
    return ItemError{core::ErrorKind::internal, "internal", "unknown failure"};
  }
}

fs::path index_error_log_path() { return settings::data_dir() / "last_index_errors.jsonl"; }
fs::path index_error_summary_path() { return settings::data_dir() / "last_index_errors.json"; }
fs::path ignored_index_errors_path() { return settings::data_dir() / "ignored_index_errors.json"; }

fs::path reset_index_error_log() {
  try {
    settings::ensure_dirs();
  } catch (...) {
  }
  std::error_code ec;
  fs::remove(index_error_log_path(), ec);
  // The summary has to go as well: a run without errors writes neither file, and the error page
  // would then fall back to the previous run's samples.
  fs::remove(index_error_summary_path(), ec);
  return index_error_log_path();
}

void record_index_error(const std::string& path, const ItemError& failure,
                        const fs::path& error_log, std::vector<core::Json>& samples,
                        std::size_t sample_limit) {
  core::Json record{{"path", path},
                    {"type", failure.type},
                    {"error", failure.message},
                    {"time", core::unix_now()}};
  // The sample is taken before the file is touched, so a record whose append fails can still reach
  // the summary.
  if (samples.size() < sample_limit) samples.push_back(record);
  try {
    std::error_code ec;
    fs::create_directories(error_log.parent_path(), ec);
    // JSON escapes line breaks inside strings, so a message of several lines still takes one line
    // of the log, which is what the reader splits on.
    core::append_file(error_log, core::json_compact(record) + "\n");
  } catch (...) {
  }
}

bool is_skippable_missing_file(const std::string& path, std::string_view message) {
  (void)path;
  // Lowercasing lets "[Errno 2] No such file or directory: 'x'" match the phrase below.
  std::string lower = core::ascii_lower(message);
  return core::contains(lower, "cannot identify image file") ||
         core::contains(lower, "no such file or directory") || core::contains(lower, "系统找不到");
}

bool is_skippable_missing_file(const std::string& path, const ItemError& failure) {
  // Libraries word a vanished file or a file that is no picture in many ways; the kind says it
  // plainly. Design files that fail to render carry their own kind and stay real errors.
  if (failure.kind == core::ErrorKind::not_found || failure.kind == core::ErrorKind::undecodable)
    return true;
  // Other kinds, and failures without a kind, are judged by their wording, so an io error that
  // says the file does not exist is skipped too.
  return is_skippable_missing_file(path, failure.message);
}

void write_index_error_summary(std::size_t count, const fs::path& error_log,
                               const std::vector<core::Json>& samples) {
  if (count == 0) return;
  try {
    settings::ensure_dirs();
    // `count` is passed separately because `samples` stops growing at its limit and may hold fewer
    // records than there were failures.
    core::Json summary{{"count", count}, {"log", error_log.string()}, {"samples", samples}};
    core::write_file_atomic(index_error_summary_path(), core::json_indent2(summary));
  } catch (...) {
  }
}

std::string normalize_error_path(std::string_view path) {
  std::string text = core::trim(path);
  // Tested after trimming, so a path of blanks also gives "", which the ignore and restore calls
  // reject.
  if (text.empty()) return {};
  return pure_path_text(core::expand_user(text));
}

std::string ignore_index_error_path(std::string_view path) {
  std::string norm = normalize_error_path(path);
  if (norm.empty()) throw core::Error(core::ErrorKind::invalid_input, "没有收到要忽略的错误路径");
  std::lock_guard lock(g_ignore_mutex);
  auto entries = load_ignore_entries();
  double now = core::unix_now();
  bool found = false;
  for (auto& e : entries) {
    if (e.path == norm) {
      // A fresh time moves an entry that is already listed to the top instead of adding a second
      // one.
      e.ignored_at = now;
      found = true;
    }
  }
  if (!found) entries.push_back(IgnoreEntry{norm, last_component(norm), now});
  save_ignore_entries(std::move(entries));
  return norm;
}

std::string unignore_index_error_path(std::string_view path) {
  std::string norm = normalize_error_path(path);
  if (norm.empty()) throw core::Error(core::ErrorKind::invalid_input, "没有收到要恢复的错误路径");
  std::lock_guard lock(g_ignore_mutex);
  auto entries = load_ignore_entries();
  std::erase_if(entries, [&](const IgnoreEntry& e) { return e.path == norm; });
  save_ignore_entries(std::move(entries));
  return norm;
}

core::Json read_index_errors(int limit) {
  std::vector<IgnoreEntry> ignored;
  {
    // The lock covers only the load; everything after works on this copy, so a slow read of the
    // log does not hold up ignore or restore.
    std::lock_guard lock(g_ignore_mutex);
    ignored = load_ignore_entries();
  }
  sort_entries(ignored);
  std::set<std::string> ignored_paths;
  for (const auto& e : ignored) ignored_paths.insert(e.path);

  std::vector<core::Json> records;
  fs::path log = index_error_log_path();
  std::error_code ec;
  // An existing log is used even when it holds no valid record; the summary is read only when the
  // log is absent.
  if (fs::exists(log, ec)) {
    if (auto text = core::read_file(log)) {
      for (const auto& line : core::split(*text, '\n')) {
        if (core::trim(line).empty()) continue;
        auto rec = core::json_parse(line);
        // A line that does not parse, such as one cut off in mid-write, is dropped without losing
        // the others.
        if (rec && rec->is_object()) records.push_back(std::move(*rec));
      }
    }
  } else if (auto text = core::read_file(index_error_summary_path())) {
    auto summary = core::json_parse(*text);
    if (summary && summary->is_object()) {
      auto s = summary->find("samples");
      if (s != summary->end() && s->is_array()) {
        for (const auto& rec : *s)
          if (rec.is_object()) records.push_back(rec);
      }
    }
  }

  // A missing or null field reads as "", and a value that is not a string is shown as its JSON
  // text, so 5 becomes "5".
  auto text_of = [](const core::Json& rec, const char* key) -> std::string {
    auto it = rec.find(key);
    if (it == rec.end() || it->is_null()) return {};
    return it->is_string() ? it->get<std::string>() : it->dump();
  };
  std::vector<core::Json> visible;
  for (const auto& rec : records) {
    std::string raw = text_of(rec, "path");
    std::string norm = normalize_error_path(raw);
    // A record whose path is empty cannot be ignored and always stays visible.
    if (!norm.empty() && ignored_paths.count(norm)) continue;
    std::string shown = norm.empty() ? raw : norm;
    std::string type = text_of(rec, "type");
    std::string error = text_of(rec, "error");
    std::string message = !error.empty() ? error : !type.empty() ? type : "处理失败";
    auto t = rec.find("time");
    visible.push_back(core::Json{{"path", shown},
                                 {"name", raw.empty() ? std::string() : last_component(shown)},
                                 {"type", type.empty() ? std::string("Error") : type},
                                 {"error", error},
                                 {"message", message},
                                 {"time", t == rec.end() ? core::Json() : *t}});
  }
  // A limit of 0 or less becomes 1, which also keeps a negative value from turning into a huge
  // unsigned one.
  std::size_t n = static_cast<std::size_t>(std::max(1, limit));
  core::Json entries = core::Json::array();
  // Keeps the last n records in log order: with 250 visible and a limit of 200, i runs from 50 to
  // 249. The comparison comes first because the unsigned subtraction would wrap for shorter lists.
  for (std::size_t i = visible.size() > n ? visible.size() - n : 0; i < visible.size(); ++i) {
    entries.push_back(visible[i]);
  }
  core::Json ignored_entries = core::Json::array();
  // The ignored list is sorted newest first, so its first n entries are the latest.
  for (std::size_t i = 0; i < ignored.size() && i < n; ++i) ignored_entries.push_back(entry_json(ignored[i]));
  // Taken before `entries` is moved into the result, because "has_more" needs the size afterwards.
  std::size_t shown_count = entries.size();
  return core::Json{{"count", visible.size()},
                    {"entries", std::move(entries)},
                    {"ignored_count", ignored.size()},
                    {"ignored_entries", std::move(ignored_entries)},
                    {"ignored_has_more", ignored.size() > n},
                    {"log", log.string()},
                    {"has_more", visible.size() > shown_count}};
}

}  // namespace zuno::index
