/*
 * Pins the exact text of the compact, spaced and indented JSON writers, which must agree on key
 * order, unescaped non-ASCII text and number format, and differ only in whitespace. Parsing is
 * checked for its empty result on bad input.
 */
#include "core/json.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace zuno::core {

TEST(Json, ThreeFormsKeepOrderAndRawText) {
  Json v = Json::object();
  // A whole-number double keeps its ".0", while the integer 3 in the array below stays bare.
  v["b"] = 1.0;
  v["a"] = Json::array({0.25, 0.0, 3});
  v["名"] = "设计 ü";
  v["e"] = Json::object();
  EXPECT_EQ(json_compact(v), R"({"b":1.0,"a":[0.25,0.0,3],"名":"设计 ü","e":{}})");
  EXPECT_EQ(json_spaced(v), R"({"b": 1.0, "a": [0.25, 0.0, 3], "名": "设计 ü", "e": {}})");
  EXPECT_EQ(json_indent2(v),
            "{\n  \"b\": 1.0,\n  \"a\": [\n    0.25,\n    0.0,\n    3\n  ],\n  \"名\": \"设计 ü\",\n"
            "  \"e\": {}\n}");
}

TEST(Json, ShortestRoundTripFloats) {
  // Plain notation runs from 0.0001 to below 1e16. Outside that range an exponent with a sign and
  // at least two digits is used, so 0.00001 becomes 1e-05. NaN has no JSON form and is written as
  // null.
  const std::pair<double, const char*> cases[] = {
      {0.1, "0.1"},
      {1.0 / 3.0, "0.3333333333333333"},
      {100.0, "100.0"},
      {-2.5, "-2.5"},
      {-0.0, "-0.0"},
      {1766262000.123456, "1766262000.123456"},
      {1e15, "1000000000000000.0"},
      {1234567890123456.7, "1234567890123456.8"},
      {1e16, "1e+16"},
      {1.5e300, "1.5e+300"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {1.25e-7, "1.25e-07"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
  };
  for (const auto& [value, text] : cases) {
    EXPECT_EQ(json_compact(Json(value)), text) << text;
    EXPECT_EQ(json_spaced(Json::array({value})), std::string("[") + text + "]");
  }
  EXPECT_EQ(json_indent2(Json{{"x", Json::array({1e16, 2})}}), "{\n  \"x\": [\n    1e+16,\n    2\n  ]\n}");
}

TEST(Json, ParseFailureIsEmpty) {
  EXPECT_FALSE(json_parse("{nope").has_value());
  EXPECT_EQ(json_parse("[1]")->size(), 1u);
}

}  // namespace zuno::core
