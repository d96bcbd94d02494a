/*
 * Tests the command line in two ways. The fixture runs the built program through a shell and
 * checks exit status, stdout and stderr, which shows the order of start-up steps as well as the
 * texts. The remaining cases call the parser directly with argument lists, which suits accepted
 * values that would otherwise start a server or a window. Exit status 2 marks bad usage or a
 * malformed setting, while 1 is a command that could not do its work.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>

#include <sstream>

#include "core/fs.hpp"
#include "settings/data_dir.hpp"
#include "settings/temp_data_dir.hpp"
#include "startup/cli.hpp"

namespace zuno::startup {
namespace {

struct CliRun {
  // Stays -1 when the program could not be started or did not exit normally, so it cannot be
  // mistaken for a real exit status.
  int status = -1;
  std::string out;
  std::string err;
};

class CliCommand : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = test_support::make_temp_dir("zuno-cli"); }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // `env` is a prefix of NAME=value words; `args` fixed words without quotes.
  CliRun run(const std::string& args, const std::string& env = "") {
    std::string err_file = (dir_ / "stderr.txt").string();
    // The data directory is set in front of the command, so the child works inside the temporary
    // directory and not in the user's own data. Errors go to a file because popen carries just one
    // stream.
    std::string cmd = "ZUNO_DATA_DIR='" + dir_.string() + "/data' " + env + " '" + ZUNO_EXE_PATH +
                      "' " + args + " 2>'" + err_file + "'";
    CliRun r;
    FILE* pipe = ::popen(cmd.c_str(), "r");
    if (!pipe) return r;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) r.out.append(buf, n);
    // Output has been read to its end by now, so the child cannot be stuck on a full pipe while
    // this call waits for it.
    int raw = ::pclose(pipe);
    // The exit code has meaning only after a normal exit; a child killed by a signal is reported
    // as -1.
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    r.err = core::read_file(err_file).value_or("");
    return r;
  }
  std::filesystem::path dir_;
};

TEST_F(CliCommand, HelpShowsEveryText) {
  const std::pair<const char*, std::vector<std::string>> cases[] = {
      {"--help",
       {"Zuno系统", "--root", "素材库根目录", "--db", "索引数据库路径", "/data/image_index.sqlite3",
        "index", "创建或增量更新索引", "serve", "启动内网网页服务（仅后台服务，用浏览器访问）", "app",
        "启动桌面应用（原生窗口，打包默认）", "search", "命令行搜索"}},
      {"index --help", {"创建或增量更新索引"}},
      {"serve --help", {"--host", "监听地址", "0.0.0.0", "--port", "监听端口", "8768"}},
      {"app --help", {"--host", "监听地址", "0.0.0.0", "--port", "监听端口", "8770"}},
      {"search --help", {"image", "查询图片路径", "--limit", "返回数量", "10"}},
  };
  for (const auto& [args, texts] : cases) {
    CliRun r = run(args);
    EXPECT_EQ(r.status, 0) << args;
    for (const auto& t : texts) EXPECT_NE(r.out.find(t), std::string::npos) << args << ": " << t;
  }
  // The default database path in the help text must follow the data directory from the
  // environment.
  EXPECT_NE(run("--help").out.find(dir_.string() + "/data/image_index.sqlite3"), std::string::npos);
}

TEST_F(CliCommand, UsageErrorsExitTwo) {
  // Besides bad numbers and missing words, this covers options in the wrong place: --root and --db
  // belong before the command, while --host and --port belong after it.
  for (const char* args : {"", "bogus", "serve --port abc", "app --port 8x", "serve --port 0x10", "search --limit ten a.png",
                           "search", "index --port 5", "index --root /x", "--host h serve",
                           "serve --db x.sqlite3", "search a.png --root /x", "search a.png b.png",
                           "--zuno-render-ai only-one"}) {
    CliRun r = run(args);
    EXPECT_EQ(r.status, 2) << args;
    EXPECT_FALSE(r.err.empty()) << args;
  }
  EXPECT_NE(run("bogus").err.find("invalid command 'bogus'"), std::string::npos);
  EXPECT_NE(run("index --port 5").err.find("unrecognized arguments: --port 5"), std::string::npos);
}

TEST_F(CliCommand, PortOutsideTheRangeIsRefused) {
  // The last value is 2 to the power 32 plus 1, which would wrap to port 1 if it were narrowed to
  // 32 bits before the range check.
  for (const char* args : {"serve --port 99999", "serve --port 65536", "app --port -1",
                           "serve --port 1e3", "app --port 4294967297"}) {
    CliRun r = run(args);
    EXPECT_EQ(r.status, 2) << args;
    EXPECT_NE(r.err.find("端口必须是 0 到 65535 之间的整数"), std::string::npos) << args << ": " << r.err;
  }
  // The two ends of the range are parsed in process, because running these commands would start
  // the real server or window.
  std::ostringstream out, err;
  EXPECT_EQ(parse_command_line({"serve", "--port", "65535"}, out, err).command->port, 65535);
  EXPECT_EQ(parse_command_line({"app", "--port", "0"}, out, err).command->port, 0);
}

TEST_F(CliCommand, MalformedEnvironmentNumberStopsBeforeAnyCommand) {
  // Help alone would succeed and print, so empty output and status 2 show that the settings are
  // checked before the arguments are acted on.
  CliRun r = run("--help", "INDEX_WORKERS=abc");
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "环境变量 INDEX_WORKERS 的值无效：\"abc\"（应为整数）\n");
}

TEST_F(CliCommand, RenderWorkerRunsNothingElse) {
  // Even a malformed setting does not matter to a render child, and it prints nothing.
  CliRun r = run("--zuno-render-ai /nonexistent/in.ai '" + (dir_ / "out.png").string() + "' 12a",
              "INDEX_WORKERS=abc");
  // The input does not exist, so rendering has to fail. A status of 2 would mean the bad setting
  // or the arguments were rejected, so the worker path must be taken before both checks.
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  // The worker must not create the data directory either.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "data"));
}

TEST_F(CliCommand, IndexWithoutRootIgnoresConfiguredFolders) {
  std::filesystem::create_directories(dir_ / "data");
  std::filesystem::create_directories(dir_ / "lib");
  core::write_file(dir_ / "data" / "config.json",
                   R"({"roots": [{"path": ")" + (dir_ / "lib").string() + R"(", "enabled": true}]})");
  // An enabled folder is configured, yet the command without --root reports that no library is
  // selected.
  CliRun r = run("index");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "没有已勾选的素材库\n");
}

TEST_F(CliCommand, IndexPrintsItsSummaryOnce) {
  std::filesystem::create_directories(dir_ / "lib" / "empty");
  // The library holds just an empty folder, so the run succeeds with nothing to index and still
  // prints its summary.
  CliRun r = run("--root '" + (dir_ / "lib").string() + "' --db '" + (dir_ / "i.sqlite3").string() + "' index");
  EXPECT_EQ(r.status, 0) << r.err;
  std::size_t count = 0;
  for (auto at = r.out.find("更新索引完成："); at != std::string::npos; at = r.out.find("更新索引完成：", at + 1)) ++count;
  EXPECT_EQ(count, 1u) << r.out;
}

TEST(CliParse, CommandsAndTheirDefaults) {
  struct Case {
    std::vector<std::string> args;
    const char* command;
    const char* host;
    int port;
  };
  // A repeated option takes its last value, so --port 9000 followed by 9001 gives 9001.
  // Underscores between digits are accepted, making 8_771 the port 8771. Commands without a
  // network side leave the host empty and the port 0.
  const Case cases[] = {
      {{"serve"}, "serve", "0.0.0.0", 8768},
      {{"app"}, "app", "0.0.0.0", 8770},
      {default_arguments({}, true), "app", "0.0.0.0", 8770},
      {{"serve", "--port", "9000", "--host", "127.0.0.1", "--port", "9001"}, "serve", "127.0.0.1", 9001},
      {{"app", "--port=8_771"}, "app", "0.0.0.0", 8771},
      {{"--root", "/lib", "index"}, "index", "", 0},
  };
  for (const auto& c : cases) {
    std::ostringstream out, err;
    ParseOutcome p = parse_command_line(c.args, out, err);
    // The command is absent after a parse error, so this must stop the test before the value is
    // dereferenced below.
    ASSERT_TRUE(p.command) << c.command << ": " << err.str();
    EXPECT_EQ(p.command->command, c.command);
    EXPECT_EQ(p.command->host, c.host);
    EXPECT_EQ(p.command->port, c.port);
    EXPECT_EQ(p.command->db, settings::default_db_path().string());
    EXPECT_EQ(err.str(), "");
  }
  EXPECT_TRUE(default_arguments({}, false).empty());  // a development run gets the usage error
  // Given arguments are kept as they are, even in a packaged run.
  EXPECT_EQ(default_arguments({"index"}, true), std::vector<std::string>{"index"});

  std::ostringstream out, err;
  ParseOutcome p = parse_command_line({"--db", "rel.sqlite3", "search", "q.png", "--limit", "3"}, out, err);
  ASSERT_TRUE(p.command);
  // An omitted root stays empty instead of being filled in, so later code can tell that none was
  // given.
  EXPECT_EQ(p.command->root, "");
  EXPECT_EQ(p.command->db, "rel.sqlite3");  // passed on unchanged
  EXPECT_EQ(p.command->image, "q.png");
  EXPECT_EQ(p.command->limit, 3);
  EXPECT_EQ(parse_command_line({"search", "q.png"}, out, err).command->limit, 10);
  EXPECT_EQ(parse_command_line({"app", "--port", "x"}, out, err).exit_status, USAGE_EXIT);
}

TEST(CliParse, RenderWorkerRequest) {
  const std::string flag = "--zuno-render-ai";
  struct Case {
    std::vector<std::string> args;
    bool worker;
    int width;
  };
  // A width that is missing, empty or not entirely digits falls back to 800 without rejecting the
  // request. The flag counts only as the first argument, and both paths must follow it.
  const Case cases[] = {
      {{flag, "in.ai", "out.png"}, true, 800},
      {{flag, "in.ai", "out.png", "1400"}, true, 1400},
      {{flag, "in.ai", "out.png", "14a0"}, true, 800},
      {{flag, "in.ai", "out.png", ""}, true, 800},
      {{flag, "in.ai"}, false, 0},
      {{"index", flag, "in.ai", "out.png"}, false, 0},
  };
  for (const auto& c : cases) {
    auto request = ai_worker_request(c.args);
    ASSERT_EQ(request.has_value(), c.worker) << c.args.size();
    // Rejected requests have no fields to compare, so the width of 0 in those rows goes unused.
    if (!request) continue;
    EXPECT_EQ(request->input, "in.ai");
    EXPECT_EQ(request->output, "out.png");
    EXPECT_EQ(request->max_width, c.width);
  }
}

}  // namespace
}  // namespace zuno::startup
