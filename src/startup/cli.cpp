// Start-up order: render-worker check, environment settings, default command, command line.
#include "startup/cli.hpp"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/process.hpp"
#include "core/text.hpp"
#include "imaging/ai_render.hpp"
#include "index/cli_index.hpp"
#include "search/cli_search.hpp"
#include "service/server.hpp"
#include "settings/app_paths.hpp"
#include "settings/data_dir.hpp"
#include "settings/env.hpp"
#include "settings/zuno_version.hpp"
#include "startup/desktop_app.hpp"

namespace zuno::startup {
namespace {

// Signs, blanks and the empty text fail too, so parse_width can convert the whole text and never
// gets a negative number.
bool all_digits(const std::string& text) {
  if (text.empty()) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

int parse_width(const std::string& text) {
  // An unusable width does not stop the render: "abc" or "-5" gives the default, and "99999999999"
  // gives INT_MAX.
  if (!all_digits(text)) return DEFAULT_AI_WORKER_WIDTH;
  // strtoll sets errno on overflow but does not reset it on success, so an old ERANGE would pass
  // for a new one.
  errno = 0;
  long long value = std::strtoll(text.c_str(), nullptr, 10);
  // ERANGE covers numbers beyond long long; the comparison covers those that fit there but not in
  // an int.
  if (errno == ERANGE || value > INT_MAX) return INT_MAX;
  return static_cast<int>(value);
}

// Must list the same names as the subcommands added in parse_command_line; it decides whether a
// failed parse is reported as an unknown command.
constexpr std::string_view COMMANDS[] = {"index", "serve", "app", "search"};

// CLI11 alone would also take "0x10" or "0b11"; a port or a count is written in decimal, and
// "1_000" or " 80" are still fine.
const CLI::Validator WHOLE_NUMBER(
    [](std::string& text) -> std::string {
      auto value = core::parse_whole_number(text);
      if (!value) return "invalid int value: '" + text + "'";
      // The text is rewritten in place, and as a transform the option then converts this plain
      // decimal form.
      text = std::to_string(*value);
      return {};
    },
    "", "WHOLE_NUMBER");

// A TCP port: a whole number 0..65535 (0 picks a free port), refused otherwise instead of being
// wrapped around by the socket layer.
const CLI::Validator PORT_NUMBER(
    [](std::string& text) -> std::string {
      auto value = core::parse_whole_number(text);
      // The range is checked on the parsed number, before CLI11 stores it in the int variable.
      if (!value || *value < 0 || *value > 65535)
        return "端口必须是 0 到 65535 之间的整数：'" + text + "'";
      text = std::to_string(*value);
      return {};
    },
    "", "PORT");

// Option column shows only the kind; the default goes after the help text, so that a long
// database path does not push the description onto a line of its own.
class HelpFormatter : public CLI::Formatter {
 public:
  HelpFormatter() { column_width(24); }
  std::string make_option_opts(const CLI::Option* opt) const override {
    std::string out;
    // A type size of 0 marks a flag such as --help, which takes no value and so shows no kind.
    if (opt->get_type_size() != 0 && !opt->get_type_name().empty()) out += " " + opt->get_type_name();
    return out;
  }
  std::string make_option_desc(const CLI::Option* opt) const override {
    std::string out = opt->get_description();
    if (opt->get_required()) out += "（必填）";
    if (!opt->get_default_str().empty()) out += "（默认：" + opt->get_default_str() + "）";
    return out;
  }
};

// The command word the user typed, skipping the global options and their values; "" if none.
std::string command_word(const std::vector<std::string>& args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // The value of these two is a separate argument and could look like a command: in "--root
    // index foo" the word is "foo". The form "--root=x" is one argument and is skipped below as an
    // option.
    if (a == "--root" || a == "--db") {
      ++i;
      continue;
    }
    if (!a.empty() && a[0] == '-') continue;
    return a;
  }
  return {};
}

}  // namespace

std::optional<AiWorkerRequest> ai_worker_request(const std::vector<std::string>& args) {
  // The flag counts only as the very first argument and with both paths after it; otherwise the
  // arguments go on to the normal command line.
  if (args.size() < 3 || args[0] != imaging::AI_WORKER_FLAG) return std::nullopt;
  AiWorkerRequest request;
  request.input = args[1];
  request.output = args[2];
  // Without a fourth argument the width stays at the default of AiWorkerRequest.
  if (args.size() > 3) request.max_width = parse_width(args[3]);
  return request;
}

std::vector<std::string> default_arguments(std::vector<std::string> args, bool frozen) {
  // Only a frozen build started without arguments opens the app. In other builds the empty list
  // reaches the parser, which asks for a command.
  if (args.empty() && frozen) return {"app", "--host", "0.0.0.0", "--port", "8770"};
  return args;
}

ParseOutcome parse_command_line(const std::vector<std::string>& args, std::ostream& out,
                                std::ostream& err) {
  CommandLine line;
  // Set before the options are added, because capture_default_str records the value the variable
  // has at that moment for the help text.
  line.db = settings::default_db_path().string();
  // serve and app have different default ports, so each gets variables of its own; only those of
  // the chosen command are copied into the result.
  std::string serve_host = "0.0.0.0";
  int serve_port = 8768;
  std::string app_host = "0.0.0.0";
  int app_port = 8770;

  CLI::App cli(std::string(settings::APP_DISPLAY_NAME), "zuno");
  // Subcommands take over the formatter and the option defaults when they are created, so both are
  // set before the first add_subcommand.
  cli.formatter(std::make_shared<HelpFormatter>());
  cli.set_help_flag("-h,--help", "显示帮助并退出");
  cli.require_subcommand(1);
  // A repeated option keeps its last value, as users expect from other tools.
  cli.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  cli.add_option("--root", line.root, "素材库根目录")->capture_default_str();
  cli.add_option("--db", line.db, "索引数据库路径")->capture_default_str()->type_name("PATH");

  CLI::App* index_cmd = cli.add_subcommand("index", "创建或增量更新索引");

  CLI::App* serve_cmd = cli.add_subcommand("serve", "启动内网网页服务（仅后台服务，用浏览器访问）");
  serve_cmd->add_option("--host", serve_host, "监听地址")->capture_default_str();
  serve_cmd->add_option("--port", serve_port, "监听端口")->transform(PORT_NUMBER)->capture_default_str();

  CLI::App* app_cmd = cli.add_subcommand("app", "启动桌面应用（原生窗口，打包默认）");
  app_cmd->add_option("--host", app_host, "监听地址")->capture_default_str();
  app_cmd->add_option("--port", app_port, "监听端口")->transform(PORT_NUMBER)->capture_default_str();

  CLI::App* search_cmd = cli.add_subcommand("search", "命令行搜索");
  search_cmd->add_option("image", line.image, "查询图片路径")->required()->type_name("PATH");
  search_cmd->add_option("--limit", line.limit, "返回数量")->transform(WHOLE_NUMBER)->capture_default_str();

  for (CLI::App* sub : {index_cmd, serve_cmd, app_cmd, search_cmd})
    sub->set_help_flag("-h,--help", "显示帮助并退出");

  ParseOutcome outcome;
  try {
    // The parser skips the first element as the program name, which args does not contain.
    std::vector<const char*> parse_argv{"zuno"};
    for (const auto& a : args) parse_argv.push_back(a.c_str());
    cli.parse(static_cast<int>(parse_argv.size()), parse_argv.data());
  } catch (const CLI::CallForHelp& help) {
    // Help requests derive from ParseError, so they must be caught before it, or they would end
    // with the usage status.
    outcome.exit_status = cli.exit(help, out, err);
    return outcome;
  } catch (const CLI::CallForAllHelp& help) {
    outcome.exit_status = cli.exit(help, out, err);
    return outcome;
  } catch (const CLI::ParseError& error) {
    std::string word = command_word(args);
    bool known = std::find(std::begin(COMMANDS), std::end(COMMANDS), word) != std::end(COMMANDS);
    // "zuno foo" fails because a required subcommand is missing, which would not tell the user
    // that "foo" is the problem. "zuno search" without an image is the same error type, but its
    // word is known and it keeps CLI11's message.
    if (!word.empty() && !known && dynamic_cast<const CLI::RequiredError*>(&error)) {
      err << "zuno: invalid command '" << word << "' (choose from index, serve, app, search)\n"
          << "Run with --help for more information.\n";
    } else if (dynamic_cast<const CLI::ExtrasError*>(&error)) {
      // CLI11 lists the extras last-first; show them as typed.
      std::string extras;
      for (const auto& a : cli.remaining(true)) extras += (extras.empty() ? "" : " ") + a;
      err << "zuno: unrecognized arguments: " << extras << "\n"
          << "Run with --help for more information.\n";
    } else {
      cli.exit(error, out, err);
    }
    // One status for all usage errors, in place of the differing codes CLI11 returns from exit.
    outcome.exit_status = USAGE_EXIT;
    return outcome;
  }

  // Exactly one subcommand is required, so at most one of these branches can apply and one of them
  // does.
  if (index_cmd->parsed()) {
    line.command = "index";
  } else if (search_cmd->parsed()) {
    line.command = "search";
  } else if (serve_cmd->parsed()) {
    line.command = "serve";
    line.host = serve_host;
    line.port = serve_port;
  } else if (app_cmd->parsed()) {
    line.command = "app";
    line.host = app_host;
    line.port = app_port;
  }
  // Filled only on success; an empty command tells run_main to stop with exit_status.
  outcome.command = std::move(line);
  return outcome;
}

int run_main(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);

  // A render child must touch nothing else: no settings, no database, no port, no window.
  if (auto worker = ai_worker_request(args))
    core::exit_process(imaging::run_ai_render_worker(worker->input, worker->output, worker->max_width));

  try {
    // Called for its exceptions alone, so that a bad setting is reported before the command line
    // is parsed.
    settings::env();
  } catch (const std::exception& error) {
    // A broken setting is a start-up usage error, like a bad option.
    std::cerr << error.what() << "\n";
    core::exit_process(USAGE_EXIT);
  }

  ParseOutcome parsed = parse_command_line(default_arguments(std::move(args), settings::IS_FROZEN),
                                           std::cout, std::cerr);
  // Help or an error has been printed by now. The process must end here, since the next line reads
  // the command.
  if (!parsed.command) core::exit_process(parsed.exit_status);
  const CommandLine& line = *parsed.command;

  int status = 1;
  if (line.command == "index") {
    status = index::run_cli_index(line.root, line.db);
  } else if (line.command == "search") {
    status = search::run_cli_search(line.image, line.limit, line.db);
  } else if (line.command == "serve") {
    status = service::run_server(line.root, line.host, line.port, line.db);
  } else if (line.command == "app") {
    try {
      // The desktop app reports a failed start by throwing; it is turned into a message and status
      // 1.
      status = run_desktop_app(line.root, line.host, line.port, line.db);
    } catch (const std::exception& error) {
      std::cerr << error.what() << "\n";
      status = 1;
    }
  }
  // Every path through this function ends in exit_process, which is why it has no return
  // statement.
  core::exit_process(status);
}

}  // namespace zuno::startup
