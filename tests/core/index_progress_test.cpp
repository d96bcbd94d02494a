/*
 * Feeds progress records to the decision whether to print, then to the printer with a string
 * stream in place of the console. A record is due when its processed count is a multiple of 100 or
 * equals the total.
 */
#include "core/index_progress.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace zuno::core {
namespace {

TEST(IndexProgress, PrintsAtMultiplesOfHundredAndAtTheEnd) {
  // 250 is neither a multiple of 100 nor the total, so it is skipped. 7 of 7 prints only because
  // the work is finished.
  const std::pair<const char*, bool> cases[] = {
      {R"({"processed": 250, "total": 1000, "message": "m"})", false},
      {R"({"processed": 300, "total": 1000, "message": "m"})", true},
      {R"({"processed": 1000, "total": 1000, "message": "m"})", true},
      {R"({"processed": 7, "total": 7, "message": "m"})", true},
      {R"({"total": 5, "message": "m"})", true},   // missing processed counts as 0
      {R"({"processed": 7, "message": "m"})", false},  // missing total never equals
      {R"({"processed": 300.0, "total": 1000})", true},
  };
  for (const auto& [text, expected] : cases)
    EXPECT_EQ(should_print_progress(Json::parse(text)), expected) << text;
}

TEST(IndexProgress, PrintsTheMessageOnItsOwnLine) {
  std::ostringstream out;
  print_index_progress(Json::parse(R"({"processed": 250, "total": 1000, "message": "skip"})"), out);
  print_index_progress(Json::parse(R"({"processed": 300, "total": 1000, "message": "已处理 300"})"), out);
  // This record is due but has no message, so it adds an empty line, the second newline expected
  // below.
  print_index_progress(Json::parse(R"({"processed": 1000, "total": 1000})"), out);
  EXPECT_EQ(out.str(), "已处理 300\n\n");
}

}  // namespace
}  // namespace zuno::core
