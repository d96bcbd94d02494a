// Launch at login: program arguments, Windows quoting, the LaunchAgent property list and the
// status objects. The per-OS registration lives in launch_at_login_windows.cpp and _macos.cpp.
#include "settings/launch_at_login.hpp"

#include <filesystem>
#include <system_error>

#include "core/error.hpp"
#include "core/fs.hpp"
#include "core/process.hpp"
#include "core/text.hpp"
#include "settings/app_paths.hpp"
#include "settings/data_dir.hpp"
#include "settings/zuno_version.hpp"

namespace zuno::settings {
namespace {

// Decides what starts at login and describes it as JSON status objects. The same argument list
// feeds two forms: startup_command_line quotes it for the Windows Run value, and
// launch_agent_plist writes it as a macOS property list. For macOS the way back is here too:
// PlistReader parses the stored file, parse_launch_agent_arguments picks out its arguments, and
// the status shows those in place of the computed ones. Changing the agent ends with a fresh read
// of the file, so the returned state comes from disk. xml_escape and xml_unescape must stay a
// matching pair for text to survive that round trip.
std::string xml_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

// Writes one code point as one to four bytes: the lead byte holds the top bits and each following
// byte six more. U+00E9 takes the second branch and gives C3 A9. The last branch has room for 21
// bits, and the caller has already refused values above 0x10FFFF.
void append_utf8(std::string& out, unsigned long cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Undoes the five named entities and numeric character references; nothing on a bad one.
std::optional<std::string> xml_unescape(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '&') {
      out += text[i];
      continue;
    }
    auto semi = text.find(';', i);
    // A bare "&" with no ";" after it makes the whole text invalid; it is not copied through as a
    // literal.
    if (semi == std::string_view::npos) return std::nullopt;
    std::string_view name = text.substr(i + 1, semi - i - 1);
    if (name == "amp") out += '&';
    else if (name == "lt") out += '<';
    else if (name == "gt") out += '>';
    else if (name == "quot") out += '"';
    else if (name == "apos") out += '\'';
    else if (name.size() > 1 && name[0] == '#') {
      try {
        // "#x41" is read from its third character in base 16 and "#65" from its second in base 10;
        // both give "A". A reference without digits, or one too large for the type, makes stoul
        // throw, which the handler turns into a failed parse.
        unsigned long cp = name[1] == 'x' ? std::stoul(std::string(name.substr(2)), nullptr, 16)
                                          : std::stoul(std::string(name.substr(1)), nullptr, 10);
        if (cp > 0x10FFFF) return std::nullopt;
        append_utf8(out, cp);
      } catch (const std::exception&) {
        return std::nullopt;
      }
    } else {
      return std::nullopt;
    }
    // Moves to the semicolon; the loop's own increment then steps past it.
    i = semi;
  }
  return out;
}

// A small reader of XML property lists: enough for the agents this program writes and for ones
// edited by hand (comments, self-closing strings, nested containers).
class PlistReader {
 public:
  // Keeps a view, not a copy, so the text must outlive the reader. The reader runs forward once: a
  // document() call consumes the text, and a second call would go on from where the first stopped.
  explicit PlistReader(std::string_view text) : text_(text) {}

  // Skips the XML declaration and the DOCTYPE, then requires a plist element that holds exactly
  // one value. A second value, or a missing end tag, fails the check for "/plist". Text after that
  // end tag is not looked at.
  std::optional<core::Json> document() {
    std::string tag;
    while (true) {
      if (!next_tag(tag)) return std::nullopt;
      if (tag.starts_with("plist")) break;
      if (!tag.starts_with("?") && !tag.starts_with("!")) return std::nullopt;
    }
    auto value = read_value();
    if (!value) return std::nullopt;
    if (!next_tag(tag) || tag != "/plist") return std::nullopt;
    return value;
  }

 private:
  // The next tag's inside (between "<" and ">"), skipping text, comments and declarations
  // where they are allowed. False at the end of the text.
  bool next_tag(std::string& tag) {
    while (true) {
      auto open = text_.find('<', pos_);
      if (open == std::string_view::npos) return false;
      // Comments are passed over as a whole, before any tag is cut out, so markup inside one is
      // never taken for an element.
      if (text_.substr(open, 4) == "<!--") {
        auto end = text_.find("-->", open + 4);
        if (end == std::string_view::npos) return false;
        pos_ = end + 3;
        continue;
      }
      auto close = text_.find('>', open);
      if (close == std::string_view::npos) return false;
      tag = std::string(text_.substr(open + 1, close - open - 1));
      pos_ = close + 1;
      return true;
    }
  }

  // Text up to the closing tag `</name>`.
  std::optional<std::string> read_text(const std::string& name) {
    // Takes everything up to the nearest closing tag as raw text and unescapes it afterwards, so
    // an escaped "&lt;" in the content cannot be mistaken for a tag. The position moves past the
    // closing tag.
    const std::string closing = "</" + name + ">";
    auto end = text_.find(closing, pos_);
    if (end == std::string_view::npos) return std::nullopt;
    auto value = xml_unescape(text_.substr(pos_, end - pos_));
    pos_ = end + closing.size();
    return value;
  }

  std::optional<core::Json> read_value() {
    std::string tag;
    if (!next_tag(tag)) return std::nullopt;
    return value_for(tag);
  }

  // Builds the value whose opening tag has already been consumed, while read_value fetches that
  // tag itself. Arrays need this split: they must look at the next tag to tell "/array" from
  // another element. Tags are compared exactly, so an element with attributes is unknown and fails
  // the whole parse.
  std::optional<core::Json> value_for(const std::string& tag) {
    if (tag == "true/") return core::Json(true);
    if (tag == "false/") return core::Json(false);
    if (tag == "string/" || tag == "data/") return core::Json("");
    if (tag == "array/") return core::Json::array();
    if (tag == "dict/") return core::Json::object();
    if (tag == "string" || tag == "integer" || tag == "real" || tag == "date" || tag == "data") {
      auto text = read_text(tag);
      if (!text) return std::nullopt;
      // Numbers and dates stay strings: an integer element holding 5 becomes "5". Consumers must
      // not expect a JSON number from this reader.
      return core::Json(*text);
    }
    if (tag == "array") {
      core::Json arr = core::Json::array();
      std::string inner;
      while (true) {
        if (!next_tag(inner)) return std::nullopt;
        if (inner == "/array") return arr;
        auto v = value_for(inner);
        if (!v) return std::nullopt;
        arr.push_back(std::move(*v));
      }
    }
    if (tag == "dict") {
      core::Json obj = core::Json::object();
      std::string inner;
      while (true) {
        if (!next_tag(inner)) return std::nullopt;
        if (inner == "/dict") return obj;
        // Inside a dictionary keys and values must alternate, so anything but a key here is an
        // error.
        if (inner != "key") return std::nullopt;
        auto key = read_text("key");
        if (!key) return std::nullopt;
        auto v = read_value();
        if (!v) return std::nullopt;
        // When a key is repeated, the later value replaces the earlier one.
        obj[*key] = std::move(*v);
      }
    }
    return std::nullopt;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

bool startup_supported() {
#if defined(_WIN32) || defined(__APPLE__)
  return true;
#else
  return false;
#endif
}

std::vector<std::string> startup_program_arguments(std::string_view host, int port) {
  std::string exe = core::current_executable_path();
  // The error-code overload keeps this from throwing; when the path cannot be resolved, the
  // unresolved one is used.
  std::error_code ec;
  auto resolved = std::filesystem::canonical(exe, ec);
  if (!ec) exe = resolved.string();
  if (IS_FROZEN) return {exe};
  return {exe,    "app", "--host", host.empty() ? std::string("0.0.0.0") : std::string(host),
          "--port", std::to_string(port)};
}

std::string startup_command_line(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& arg : args) {
    if (!out.empty()) out += ' ';
    // An empty argument needs quotes too, or it would vanish from the command line and shift the
    // ones after it.
    const bool quote = arg.empty() || arg.find_first_of(" \t") != std::string::npos;
    if (quote) out += '"';
    // Backslashes are held back until the next character is known, because Windows argument
    // parsing treats them as special only in front of a double quote. A backslash followed by a
    // quote is written as three backslashes and the quote; the one in "a\b" stays single.
    std::size_t backslashes = 0;
    for (char c : arg) {
      if (c == '\\') {
        ++backslashes;
      } else if (c == '"') {
        out.append(backslashes * 2, '\\');
        backslashes = 0;
        out += "\\\"";
      } else {
        out.append(backslashes, '\\');
        backslashes = 0;
        out += c;
      }
    }
    // Backslashes before the closing quote are doubled so they do not escape it.
    out.append(quote ? backslashes * 2 : backslashes, '\\');
    if (quote) out += '"';
  }
  return out;
}

std::filesystem::path startup_agent_path() {
  return std::filesystem::path(core::home_dir()) / "Library" / "LaunchAgents" /
         (std::string(STARTUP_AGENT_LABEL) + ".plist");
}

std::string launch_agent_plist(const std::vector<std::string>& args,
                               const std::filesystem::path& working_dir,
                               const std::filesystem::path& data_dir) {
  std::string out =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n<dict>\n";
  auto key = [&](std::string_view k) { out += "\t<key>" + xml_escape(k) + "</key>\n"; };
  auto str = [&](std::string_view v) { out += "\t<string>" + xml_escape(v) + "</string>\n"; };
  key("Label");
  str(STARTUP_AGENT_LABEL);
  key("ProgramArguments");
  out += "\t<array>\n";
  for (const auto& a : args) out += "\t\t<string>" + xml_escape(a) + "</string>\n";
  out += "\t</array>\n";
  key("RunAtLoad");
  out += "\t<true/>\n";
  // With RunAtLoad true and KeepAlive false, launchd starts the program when the agent is loaded
  // and does not start it again after it quits.
  key("KeepAlive");
  out += "\t<false/>\n";
  key("WorkingDirectory");
  str(working_dir.string());
  key("StandardOutPath");
  str((data_dir / "startup.log").string());
  key("StandardErrorPath");
  str((data_dir / "startup-error.log").string());
  out += "</dict>\n</plist>\n";
  return out;
}

std::optional<std::vector<std::string>> parse_launch_agent_arguments(std::string_view plist) {
  auto doc = PlistReader(plist).document();
  // No result means the file could not be understood, while an empty list means a readable file
  // without arguments. read_launch_agent_status reports only the first as a read failure.
  if (!doc || !doc->is_object()) return std::nullopt;
  std::vector<std::string> args;
  auto it = doc->find("ProgramArguments");
  if (it != doc->end() && it->is_array()) {
    for (const auto& v : *it)
      if (v.is_string()) args.push_back(v.get<std::string>());
  }
  return args;
}

core::Json read_launch_agent_status(const std::filesystem::path& agent_path,
                                    const std::vector<std::string>& args) {
  std::error_code ec;
  const bool exists = std::filesystem::exists(agent_path, ec);
  core::Json status = core::Json::object();
  status["supported"] = true;
  // The presence of the file alone decides "enabled". An agent that cannot be parsed still counts
  // as enabled, with a message and with the computed arguments left in place.
  status["enabled"] = exists;
  status["platform"] = "darwin";
  status["path"] = agent_path.string();
  status["label"] = std::string(STARTUP_AGENT_LABEL);
  status["program_arguments"] = args;
  if (exists) {
    auto text = core::read_file(agent_path);
    auto stored = text ? parse_launch_agent_arguments(*text) : std::nullopt;
    if (!stored) {
      status["message"] = std::string(STARTUP_READ_FAILED_MESSAGE);
    } else if (!stored->empty()) {
      status["program_arguments"] = *stored;
    }
  }
  return status;
}

core::Json set_launch_agent_enabled(const std::filesystem::path& agent_path, bool enabled,
                                    const std::vector<std::string>& args) {
  std::error_code ec;
  std::filesystem::create_directories(agent_path.parent_path(), ec);
  if (enabled) {
    ensure_dirs();
    core::write_file_atomic(agent_path, launch_agent_plist(args, APP_DIR, data_dir()), 0644);
  } else {
    // Removing a file that is not there is no error for this call, so disabling twice succeeds.
    // The call also clears the error code on success, so an earlier failure to create the folder
    // is not reported as a failed removal.
    std::filesystem::remove(agent_path, ec);
    if (ec) throw core::Error(core::ErrorKind::io, "无法删除开机启动配置：" + ec.message());
  }
  core::Json status = read_launch_agent_status(agent_path, args);
  status["message"] = enabled ? "已启用开机启动，下次登录 Mac 后自动打开" : "已关闭开机启动";
  return status;
}

core::Json windows_startup_status(const RunValueRead& read, const std::vector<std::string>& args) {
  core::Json status = core::Json::object();
  status["supported"] = true;
  status["enabled"] = false;
  status["platform"] = "win32";
  status["path"] = "HKEY_CURRENT_USER\\" + std::string(STARTUP_RUN_KEY) + "\\" +
                   std::string(STARTUP_RUN_VALUE_NAME);
  status["command_line"] = startup_command_line(args);
  status["program_arguments"] = args;
  // A failed read comes before everything else and leaves the state disabled, with the command
  // line that would be registered.
  if (read.failed) {
    status["message"] = std::string(STARTUP_READ_FAILED_MESSAGE);
  } else if (read.exists) {
    // A value holding only blanks exists but starts nothing, so it is shown as disabled.
    status["enabled"] = !core::trim(read.value).empty();
    status["command_line"] = read.value;
  }
  return status;
}

core::Json unsupported_startup_status() {
  core::Json status = core::Json::object();
  status["supported"] = false;
  status["enabled"] = false;
  status["platform"] = std::string(platform_id());
  status["message"] = std::string(STARTUP_UNSUPPORTED_MESSAGE);
  return status;
}

#if !defined(_WIN32) && !defined(__APPLE__)

core::Json read_startup_status(std::string_view, int) { return unsupported_startup_status(); }

// Throws for turning off as well as on, unlike the status call, which returns a normal object.
core::Json set_startup_enabled(bool, std::string_view, int) {
  throw core::Error(core::ErrorKind::unavailable, std::string(STARTUP_UNSUPPORTED_MESSAGE));
}

#endif

}  // namespace zuno::settings
