/*
 * Exercises the JSON-lines runtime log from writing to the view given to ordinary users. Values
 * are shortened, records are appended to one file, and a file above the size limit moves to a ".1"
 * sibling before the next record is written. Reading takes the tail of the current file and drops
 * lines that are not JSON objects, and redaction then works on that result. The fixture points the
 * data directory at a temporary one, which the log calls find through that shared setting, not
 * through an argument.
 */
#include "settings/runtime_log.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "core/error.hpp"
#include "core/fs.hpp"
#include "core/text.hpp"
#include "settings/temp_data_dir.hpp"

namespace zuno::settings {
namespace {
namespace fs = std::filesystem;

std::string repeat(const std::string& unit, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += unit;
  return out;
}

// A missing file gives an empty list, and a last line without a newline still counts as a line.
std::vector<std::string> lines_of(const fs::path& p) {
  std::vector<std::string> out;
  std::ifstream in(p);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TEST(LogValue, CutsAtEveryDepth) {
  core::Json list25 = core::Json::array();
  for (int i = 0; i < 25; ++i) list25.push_back(i);
  core::Json map50 = core::Json::object();
  for (int i = 0; i < 50; ++i) map50["k" + std::to_string(i)] = i;
  // The limit is 500 characters including the ellipsis, so 499 originals remain. It counts
  // characters, not bytes: each of these takes three bytes in UTF-8.
  const std::string cut = repeat("字", 499) + "…";

  EXPECT_EQ(log_value(repeat("字", 600)), cut);
  EXPECT_EQ(log_value(repeat("a", 500)), repeat("a", 500));
  EXPECT_EQ(log_value(list25).size(), 20u);
  // The first 20 elements survive, so index 19 still holds 19.
  EXPECT_EQ(log_value(list25)[19], 19);
  core::Json map_out = log_value(map50);
  EXPECT_EQ(map_out.size(), 40u);
  EXPECT_EQ(map_out.begin().key(), "k0");
  EXPECT_EQ(log_value(core::Json{{"deep", core::Json::array({repeat("字", 600)})}})["deep"][0], cut);
  for (const core::Json& same : {core::Json(nullptr), core::Json(true), core::Json(-3), core::Json(2.5)})
    EXPECT_EQ(log_value(same), same);
  EXPECT_EQ(log_value(fs::path("/lib/图.png")), "/lib/图.png");
}

class RuntimeLog : public test_support::TempDataDirTest {
 protected:
  fs::path log() { return data_ / "zuno-runtime.log.jsonl"; }
  // Gives a null value when nothing has been logged, so a missing record shows up as failed member
  // checks.
  core::Json last_record() {
    auto lines = lines_of(log());
    return lines.empty() ? core::Json() : core::Json::parse(lines.back());
  }
};

TEST_F(RuntimeLog, RecordMembersOrderAndForbiddenFields) {
  // The four secret fields must be dropped while path passes through. The pid field overrides the
  // built-in value but keeps its original position in the key order. An empty event name becomes
  // "event", and the level is lowercased.
  write_runtime_log("WARNING", "", "出错了",
                    {{"password", "s"}, {"token", "t"}, {"cookie", "c"}, {"password_hash", "h"},
                     {"path", "/a"}, {"pid", "replaced"}});
  core::Json r = last_record();
  std::vector<std::string> keys;
  for (auto it = r.begin(); it != r.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"time", "time_text", "level", "event", "message", "pid",
                                            "frozen", "path"}));
  EXPECT_EQ(r["level"], "warning");
  EXPECT_EQ(r["event"], "event");
  EXPECT_EQ(r["message"], "出错了");
  EXPECT_EQ(r["pid"], "replaced");
  EXPECT_EQ(r["time_text"].get<std::string>().size(), 19u);
  std::string raw = core::read_file(log()).value();
  EXPECT_NE(raw.find("\"message\":\"出错了\""), std::string::npos);  // compact, raw UTF-8
  EXPECT_EQ(raw.back(), '\n');

  write_runtime_log("", "x");
  EXPECT_EQ(last_record()["level"], "info");
}

TEST_F(RuntimeLog, ExceptionRecords) {
  try {
    throw core::Error(core::ErrorKind::io, "磁盘坏了");
  } catch (const std::exception& e) {
    // The exception is caught as std::exception, yet the record must name the thrown type, so the
    // name comes from the dynamic type. Types from core lose their namespace, while standard ones
    // keep "std::".
    write_exception_log("index_failed", e, {{"mode", "full"}});
  }
  core::Json r = last_record();
  EXPECT_EQ(r["level"], "error");
  EXPECT_EQ(r["message"], "磁盘坏了");
  EXPECT_EQ(r["error_type"], "Error");
  EXPECT_EQ(r["mode"], "full");
  std::string trace = r["traceback"].get<std::string>();
  EXPECT_LE(core::utf8_length(trace), 500u);
  EXPECT_FALSE(trace.empty());

  // This exception is never thrown, and the record must still carry a non-empty traceback.
  write_exception_log("http_get_error", std::out_of_range("bad index"));
  r = last_record();
  EXPECT_EQ(r["error_type"], "std::out_of_range");
  EXPECT_EQ(r["message"], "bad index");
  EXPECT_FALSE(r["traceback"].get<std::string>().empty());
}

TEST_F(RuntimeLog, RotatesPastTheLimitReplacingTheOldGeneration) {
  fs::create_directories(data_);
  // The filler has no newline, so the next record lands on the same line and the file still counts
  // as one line. That append takes it over the limit, and the write after it rotates.
  core::write_file(log(), std::string(RUNTIME_LOG_MAX_BYTES, 'x'));
  write_runtime_log("info", "not_yet");  // at the limit, not above: appended
  EXPECT_EQ(lines_of(log()).size(), 1u);
  // Appending with += extends the file name; the / operator would add a path component instead.
  core::write_file(fs::path(log()) += ".1", "older generation\n");
  write_runtime_log("info", "fresh");
  auto current = lines_of(log());
  ASSERT_EQ(current.size(), 1u);
  EXPECT_EQ(core::Json::parse(current[0])["event"], "fresh");
  std::string old = core::read_file(fs::path(log()) += ".1").value();
  // The rotated file holds the full filler plus the "not_yet" record, hence strictly more than the
  // limit. The earlier generation is overwritten, not appended to.
  EXPECT_GT(old.size(), RUNTIME_LOG_MAX_BYTES);
  EXPECT_EQ(old.find("older generation"), std::string::npos);
}

TEST_F(RuntimeLog, EightThreadsAcrossARotationLoseNothing) {
  fs::create_directories(data_);
  // Just under the limit, so exactly one rotation happens during the run.
  const std::string filler = std::string(1000, 'f') + "\n";
  std::string prefill;
  while (prefill.size() + filler.size() < RUNTIME_LOG_MAX_BYTES - 50000) prefill += filler;
  core::write_file(log(), prefill);
  // Each filler line is 1001 bytes with its newline, so the division is exact.
  const std::size_t prefill_lines = prefill.size() / filler.size();
  constexpr int THREADS = 8, PER_THREAD = 400;
  {
    // The threads join when this block ends, so the files are complete before they are read.
    std::vector<std::jthread> workers;
    for (int t = 0; t < THREADS; ++t)
      workers.emplace_back([t] {
        for (int i = 0; i < PER_THREAD; ++i)
          write_runtime_log("info", "tick", "", {{"t", t}, {"i", i}, {"pad", std::string(150, 'p')}});
      });
  }
  // Each record is identified by its thread and index. Repeats collapse in the set, so a size of
  // 3200 means every pair arrived.
  std::set<std::pair<int, int>> seen;
  std::size_t fillers = 0;
  for (const fs::path& p : {fs::path(log()) += ".1", log()}) {
    for (const auto& line : lines_of(p)) {
      // Reading by line strips the newline, so the comparison uses the first 1000 characters.
      if (line == filler.substr(0, 1000)) {
        ++fillers;
        continue;
      }
      auto r = core::json_parse(line);
      // Records interleaved by two threads would not parse as an object, so this also checks that
      // each line was written whole.
      ASSERT_TRUE(r && r->is_object()) << line.substr(0, 80);
      seen.insert({(*r)["t"].get<int>(), (*r)["i"].get<int>()});
    }
  }
  EXPECT_EQ(fillers, prefill_lines);
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(THREADS * PER_THREAD));
  EXPECT_TRUE(fs::exists(fs::path(log()) += ".1"));
}

TEST_F(RuntimeLog, TailLimits) {
  fs::create_directories(data_);
  std::string text;
  for (int i = 0; i < 250; ++i) text += "{\"event\":\"e" + std::to_string(i) + "\"}\n";
  core::write_file(log(), text);
  // Zero selects the default of 80, large values are capped at 200, and negative ones are raised
  // to 1. The count stays 250 because it covers the whole file, whatever the limit.
  const std::pair<int, std::size_t> cases[] = {{0, 80}, {1000, 200}, {-5, 1}, {3, 3}};
  for (const auto& [limit, expected] : cases) {
    core::Json p = read_runtime_logs(limit);
    EXPECT_EQ(p["entries"].size(), expected) << limit;
    EXPECT_EQ(p["entries"].back()["event"], "e249") << limit;
    EXPECT_EQ(p["count"], 250);
    EXPECT_EQ(p["has_more"], true);
  }
  core::Json p = read_runtime_logs();
  std::vector<std::string> keys;
  for (auto it = p.begin(); it != p.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"path", "data_dir", "app_dir", "frozen", "count",
                                            "entries", "has_more"}));
  EXPECT_EQ(p["path"], log().string());
  EXPECT_EQ(p["data_dir"], data_.string());
}

TEST_F(RuntimeLog, TailSkipsBadLinesAndMissingFileIsEmpty) {
  core::Json empty = read_runtime_logs();
  EXPECT_EQ(empty["count"], 0);
  EXPECT_EQ(empty["entries"], core::Json::array());
  EXPECT_EQ(empty["has_more"], false);

  fs::create_directories(data_);
  std::string text;
  for (int i = 0; i < 100; ++i) text += (i == 90 ? std::string("not json") : "{\"n\":" + std::to_string(i) + "}") + "\n";
  core::write_file(log(), text + "[1]\n{\"half\":");
  core::Json p = read_runtime_logs(80);
  EXPECT_EQ(p["count"], 102);
  EXPECT_EQ(p["entries"].size(), 77u);  // 80 lines minus one bad, one array, one half record
  EXPECT_EQ(p["has_more"], true);
}

TEST_F(RuntimeLog, NonAdminView) {
  // The login event must disappear entirely, while the index event stays and loses just its client
  // and phone. The count is then recomputed from what remains.
  write_runtime_log("info", "login_success", "", {{"phone", "138"}});
  write_runtime_log("info", "index_started", "", {{"client", "10.0.0.2"}, {"phone", "138"}, {"mode", "full"}});
  core::Json view = redact_runtime_logs_for_user(read_runtime_logs());
  ASSERT_EQ(view["entries"].size(), 1u);
  const core::Json& e = view["entries"][0];
  EXPECT_EQ(e["event"], "index_started");
  EXPECT_FALSE(e.contains("client"));
  EXPECT_FALSE(e.contains("phone"));
  EXPECT_EQ(e["mode"], "full");
  EXPECT_EQ(view["count"], 1);
  EXPECT_EQ(view["has_more"], false);
  EXPECT_EQ(view["filtered"], true);

  // A payload whose entries are not a list comes back untouched, without the "filtered" mark.
  core::Json odd = {{"entries", "none"}};
  EXPECT_EQ(redact_runtime_logs_for_user(odd), odd);
}

TEST_F(RuntimeLog, UnwritableDataDirectoryIsSilent) {
  fs::create_directories(root_);
  core::write_file(root_ / "plain-file", "x");
  // A regular file stands where a parent directory is needed, so the data directory cannot be
  // created. Logging must swallow that failure, since an escaping exception would fail the test.
  set_data_dir_for_tests(root_ / "plain-file" / "data");
  write_runtime_log("info", "nowhere", "m", {{"a", 1}});
  write_exception_log("nowhere", std::runtime_error("e"));
  EXPECT_FALSE(fs::exists(root_ / "plain-file" / "data"));
}

}  // namespace
}  // namespace zuno::settings
