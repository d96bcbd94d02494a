/*
 * Compares windows_command_line with expected lines from a table, so that a Windows program splits
 * the line back into the same arguments.
 */
#include "core/command_line.hpp"

#include <gtest/gtest.h>

namespace zuno::core {
namespace {

TEST(WindowsCommandLine, QuotesOnlyWhereTheRulesNeedIt) {
  struct Case {
    std::vector<std::string> argv;
    std::string line;
  };
  // Backslashes are doubled only in front of a quote, including the closing one that an argument
  // with a space gets.
  const Case cases[] = {
      {{"zuno.exe", "index"}, "zuno.exe index"},
      {{"C:\\Program Files\\Zuno\\zuno.exe"}, "\"C:\\Program Files\\Zuno\\zuno.exe\""},
      {{"a", ""}, "a \"\""},
      {{"say \"hi\""}, "\"say \\\"hi\\\"\""},
      {{"D:\\lib\\"}, "D:\\lib\\"},
      {{"D:\\my lib\\"}, "\"D:\\my lib\\\\\""},
      {{"a\\\\\"b"}, "\"a\\\\\\\\\\\"b\""},
      {{"tab\there"}, "\"tab\there\""},
  };
  for (const auto& c : cases) EXPECT_EQ(windows_command_line(c.argv), c.line) << c.line;
}

}  // namespace
}  // namespace zuno::core
