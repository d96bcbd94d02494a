// Runtime log records, rotation and the tail reader.
#include "settings/runtime_log.hpp"

#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>
#include <system_error>
#include <vector>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/fs.hpp"
#include "core/text.hpp"
#include "settings/app_paths.hpp"
#include "settings/data_dir.hpp"

namespace zuno::settings {
namespace fs = std::filesystem;
namespace {

// Writes runtime events as one JSON object per line, rotates the file by size and reads its tail
// back for display. Records pass through build_runtime_log_record, which filters and shortens the
// fields, and then append_line, which holds the file lock. Coalesced writes go through a table of
// time windows first: the opening record is normally written whole, repeats are only counted, and
// a summary follows once the window is over. The table has its own lock, released before the file
// is touched. The writing functions swallow their exceptions, so a caller never learns that a
// record was lost.
constexpr std::size_t LOG_LIST_MAX_ITEMS = 20;
constexpr std::size_t LOG_MAP_MAX_ENTRIES = 40;

std::mutex& runtime_log_mutex() {
  static std::mutex m;
  return m;
}

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// The lock spans the size check, the rotation and the append, so two threads cannot both rotate.
// The size is checked before writing, so the file may pass the limit by one record. A missing file
// sets the error code and skips rotation.
void append_line(const std::string& line) {
  const fs::path dir = data_dir();
  std::error_code ec;
  fs::create_directories(dir, ec);
  const fs::path path = dir / "zuno-runtime.log.jsonl";
  std::lock_guard lock(runtime_log_mutex());
  auto size = fs::file_size(path, ec);
  if (!ec && size > RUNTIME_LOG_MAX_BYTES) {
    fs::path old = path;
    old += ".1";
    // One older generation is kept, so the previous ".1" is dropped. Errors are ignored here: if
    // the rename fails, the record goes to the existing file.
    fs::remove(old, ec);
    fs::rename(path, old, ec);
  }
  // One write call per record: other processes appending to the same file cannot split it.
  core::append_file(path, line);
}

struct CoalesceWindow {
  double started = 0;
  std::string level;
  std::string event;
  std::string key;
  std::string message;
  bool same_message = true;
  core::Json common = core::Json();  // fields equal in every counted record; null before the first
  // Repeats only: a record that was written whole when the window opened is not included. In the
  // shared "*" window nothing is written whole, so its opener is counted as well.
  std::size_t count = 0;
  double first_at = 0;
  double last_at = 0;
};

struct Coalescing {
  std::mutex mutex;
  std::map<std::string, CoalesceWindow> windows;  // by event "\n" key
  std::function<double()> clock;
};

Coalescing& coalescing() {
  // Never destroyed, so records written while static objects are being torn down still find a
  // valid table.
  static auto* instance = new Coalescing();
  return *instance;
}

// Call with the mutex held, because the clock can be replaced under it.
double coalesce_now(const Coalescing& c) {
  return c.clock ? c.clock() : core::unix_now();
}

core::Json summary_record(const CoalesceWindow& w) {
  core::Json fields = w.common.is_object() ? w.common : core::Json::object();
  // Set after the common fields, which never hold "client" because count_into leaves it out.
  fields["client"] = w.key;
  fields["count"] = w.count;
  fields["first_time"] = w.first_at;
  fields["last_time"] = w.last_at;
  const std::string count = std::to_string(w.count);
  std::string message = w.same_message && !w.message.empty()
                            ? w.message + "（一分钟内另有 " + count + " 次，已合并记录）"
                            : "一分钟内另有 " + count + " 次同类记录，已合并";
  return build_runtime_log_record(w.level, w.event, message, fields);
}

// Takes the windows that are over out of the table; their summaries are written by the caller,
// outside the lock.
std::vector<core::Json> take_finished(Coalescing& c, double now) {
  std::vector<core::Json> out;
  for (auto it = c.windows.begin(); it != c.windows.end();) {
    // The second test handles a clock that was set back; without it such a window would stay open
    // until the time caught up again.
    if (now - it->second.started >= RUNTIME_LOG_COALESCE_SECONDS || now < it->second.started) {
      // A window without repeats closes silently, as its only record is already in the log.
      if (it->second.count > 0) out.push_back(summary_record(it->second));
      it = c.windows.erase(it);
    } else {
      ++it;
    }
  }
  return out;
}

void count_into(CoalesceWindow& w, std::string_view message, const core::Json& fields, double now) {
  // The first counted record sets the baseline, and later ones can only shrink it. After {code:
  // 401, path: a} and {code: 401, path: b} the common fields are just {code: 401}, so the summary
  // states nothing that is untrue of some counted record.
  if (w.count == 0) {
    w.first_at = now;
    w.message = std::string(message);
    w.common = core::Json::object();
    if (fields.is_object())
      for (auto it = fields.begin(); it != fields.end(); ++it)
        if (it.key() != "client") w.common[it.key()] = it.value();
  } else {
    if (w.message != message) w.same_message = false;
    for (auto it = w.common.begin(); it != w.common.end();) {
      auto other = fields.is_object() ? fields.find(it.key()) : fields.end();
      if (!fields.is_object() || other == fields.end() || *other != it.value())
        it = w.common.erase(it);
      else
        ++it;
    }
  }
  w.count += 1;
  w.last_at = now;
}

void append_records(const std::vector<core::Json>& records) {
  for (const auto& record : records) append_line(core::json_compact(record) + "\n");
}

// The last `count` code points of the text.
std::string last_chars(const std::string& text, std::size_t count) {
  std::size_t seen = 0;
  std::size_t i = text.size();
  while (i > 0 && seen < count) {
    --i;
    // UTF-8 continuation bytes have the form 10xxxxxx and are not counted, so the cut lands on the
    // start of a character. Asking for one character of "aé" steps back over two bytes and returns
    // "é".
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) ++seen;
  }
  return text.substr(i);
}

}  // namespace

fs::path runtime_log_path() { return data_dir() / "zuno-runtime.log.jsonl"; }

// Shrinks a value recursively: strings are cut to max_chars, arrays to 20 items and objects to 40
// entries. The limits hold for each container on its own, not for the value as a whole. Numbers,
// booleans and null pass unchanged.
core::Json log_value(const core::Json& value, std::size_t max_chars) {
  if (value.is_string())
    return core::utf8_cut_with_ellipsis(value.get_ref<const std::string&>(), max_chars);
  if (value.is_array()) {
    core::Json out = core::Json::array();
    std::size_t n = 0;
    for (const auto& item : value) {
      if (n++ >= LOG_LIST_MAX_ITEMS) break;
      out.push_back(log_value(item, max_chars));
    }
    return out;
  }
  if (value.is_object()) {
    core::Json out = core::Json::object();
    std::size_t n = 0;
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (n++ >= LOG_MAP_MAX_ENTRIES) break;
      out[it.key()] = log_value(it.value(), max_chars);
    }
    return out;
  }
  if (value.is_binary()) return core::utf8_cut_with_ellipsis(core::json_compact(value), max_chars);
  return value;
}

core::Json build_runtime_log_record(std::string_view level, std::string_view event,
                                    std::string_view message, const core::Json& fields) {
  const double now = core::unix_now();
  core::Json record = core::Json::object();
  record["time"] = now;
  record["time_text"] = core::local_time_text(now);
  std::string lowered = core::ascii_lower(level);
  record["level"] = lowered.empty() ? std::string("info") : lowered;
  record["event"] = event.empty() ? std::string("event") : std::string(event);
  record["message"] = std::string(message);
  record["pid"] = static_cast<long long>(::getpid());
  record["frozen"] = IS_FROZEN;
  if (fields.is_object()) {
    // Caller fields are set after the built-in ones, so a field named "message", for example,
    // replaces the value above.
    for (auto it = fields.begin(); it != fields.end(); ++it) {
      if (listed(RUNTIME_LOG_FORBIDDEN_FIELDS, it.key())) continue;
      record[it.key()] = log_value(it.value());
    }
  }
  return record;
}

void write_runtime_log(std::string_view level, std::string_view event, std::string_view message,
                       const core::Json& fields) {
  try {
    append_line(core::json_compact(build_runtime_log_record(level, event, message, fields)) + "\n");
  } catch (...) {
    // Logging never disturbs the operation being logged.
  }
}

// Windows are keyed by event and key together. No timer closes them: a summary appears when a
// later coalesced write or a flush finds its window over, which can be long after the last repeat.
void write_runtime_log_coalesced(std::string_view level, std::string_view event,
                                 std::string_view message, std::string_view key,
                                 const core::Json& fields) {
  try {
    Coalescing& c = coalescing();
    std::vector<core::Json> finished;
    bool write_whole = false;
    {
      std::lock_guard lock(c.mutex);
      const double now = coalesce_now(c);
      // Runs before the lookup, so a record arriving after its own window has ended opens a new
      // one and is written whole again.
      finished = take_finished(c, now);
      std::string id = std::string(event) + "\n" + std::string(key);
      auto it = c.windows.find(id);
      if (it == c.windows.end() && c.windows.size() >= RUNTIME_LOG_COALESCE_KEYS) {
        // Too many sources at once: the newcomers are only counted, together.
        id = std::string(event) + "\n*";
        it = c.windows.find(id);
        if (it == c.windows.end()) {
          CoalesceWindow w;
          w.started = now;
          w.level = std::string(level);
          w.event = std::string(event);
          w.key = "*";
          it = c.windows.emplace(id, std::move(w)).first;
        }
        count_into(it->second, message, fields, now);
      } else if (it != c.windows.end()) {
        count_into(it->second, message, fields, now);
      } else {
        CoalesceWindow w;
        w.started = now;
        w.level = std::string(level);
        w.event = std::string(event);
        w.key = std::string(key);
        c.windows.emplace(id, std::move(w));
        write_whole = true;
      }
    }
    // Written outside the lock, so slow file access does not hold up other threads that only need
    // to count. Summaries of ended windows go ahead of the new record.
    append_records(finished);
    if (write_whole) write_runtime_log(level, event, message, fields);
  } catch (...) {
  }
}

void flush_coalesced_runtime_logs() {
  try {
    Coalescing& c = coalescing();
    std::vector<core::Json> finished;
    {
      std::lock_guard lock(c.mutex);
      finished = take_finished(c, coalesce_now(c));
    }
    append_records(finished);
  } catch (...) {
  }
}

void set_runtime_log_coalesce_clock_for_tests(std::function<double()> clock) {
  Coalescing& c = coalescing();
  std::lock_guard lock(c.mutex);
  c.clock = std::move(clock);
  // Open windows are discarded together with their counts; their start times would mean nothing on
  // the new clock.
  c.windows.clear();
}

void write_exception_log(std::string_view event, const std::exception& error,
                         const core::Json& fields) {
  try {
    std::string trace;
    // A core::Error can bring its own trace; for other exceptions, or when that trace is empty,
    // the stack is captured here, where the error is being logged.
    if (const auto* e = dynamic_cast<const core::Error*>(&error)) trace = e->stack_trace();
    if (trace.empty()) trace = core::capture_stack_trace(2);
    const std::string type = core::exception_type_name(error);
    // Type and message go at the end because last_chars below keeps the tail of the text.
    trace += type + ": " + error.what() + "\n";
    core::Json all = core::Json::object();
    all["error_type"] = type;
    all["traceback"] = last_chars(trace, LOG_TRACEBACK_TAIL_CHARS);
    if (fields.is_object())
      for (auto it = fields.begin(); it != fields.end(); ++it) all[it.key()] = it.value();
    write_runtime_log("error", event, error.what(), all);
  } catch (...) {
  }
}

core::Json read_runtime_logs(int limit) {
  // Zero means the default of 80; other values are forced into 1 to 200, so a negative limit reads
  // one line.
  if (limit == 0) limit = 80;
  limit = std::clamp(limit, 1, 200);
  // Puts summaries that are due into the file before it is read, so they show up in this result.
  flush_coalesced_runtime_logs();
  const fs::path path = runtime_log_path();
  // These views point into the text below, which must not change until the last line has been
  // parsed.
  std::vector<std::string_view> lines;
  std::string text;
  if (auto data = core::read_file(path)) text = std::move(*data);
  std::string_view rest(text);
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    // The last line had no newline: substr has already taken it to the end, and there is nothing
    // left to advance over.
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  core::Json entries = core::Json::array();
  // With 300 lines and a limit of 80, reading starts at index 220. The test guards the unsigned
  // subtraction against wrapping when there are fewer lines than the limit.
  std::size_t start = lines.size() > static_cast<std::size_t>(limit) ? lines.size() - limit : 0;
  for (std::size_t i = start; i < lines.size(); ++i) {
    // Lines that are not JSON objects are skipped and not made up for by older ones, so fewer
    // entries than the limit may come back.
    auto parsed = core::json_parse(lines[i]);
    if (parsed && parsed->is_object()) entries.push_back(std::move(*parsed));
  }
  core::Json payload = core::Json::object();
  payload["path"] = path.string();
  payload["data_dir"] = data_dir().string();
  payload["app_dir"] = app_dir().string();
  payload["frozen"] = IS_FROZEN;
  payload["count"] = lines.size();
  // Worked out before the entries are moved into the payload, since their size can no longer be
  // relied on afterwards.
  const bool has_more = lines.size() > entries.size();
  payload["entries"] = std::move(entries);
  payload["has_more"] = has_more;
  return payload;
}

core::Json redact_runtime_logs_for_user(const core::Json& payload) {
  if (!payload.is_object()) return payload;
  auto it = payload.find("entries");
  if (it == payload.end() || !it->is_array()) return payload;
  core::Json kept = core::Json::array();
  // Works as an allow list: an entry without a text event, or with one not listed, is dropped, and
  // listed ones lose their hidden fields.
  for (const auto& entry : *it) {
    if (!entry.is_object()) continue;
    auto ev = entry.find("event");
    if (ev == entry.end() || !ev->is_string() ||
        !listed(NON_ADMIN_RUNTIME_EVENTS, ev->get_ref<const std::string&>()))
      continue;
    core::Json shown = core::Json::object();
    for (auto m = entry.begin(); m != entry.end(); ++m)
      if (!listed(NON_ADMIN_LOG_HIDDEN_FIELDS, m.key())) shown[m.key()] = m.value();
    kept.push_back(std::move(shown));
  }
  core::Json out = payload;
  // The count now covers the kept entries instead of all lines in the file, so it matches what is
  // shown.
  out["count"] = kept.size();
  out["entries"] = std::move(kept);
  out["has_more"] = false;
  out["filtered"] = true;
  return out;
}

}  // namespace zuno::settings
