#include "core/json.hpp"

#include <gtest/gtest.h>

namespace zuno::core {

TEST(Json, ThreeFormsKeepOrderAndRawText) {
  Json v = Json::object();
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
  EXPECT_EQ(json_compact(Json(0.1)), "0.1");
  EXPECT_EQ(json_compact(Json(1.0 / 3.0)), "0.3333333333333333");
  EXPECT_EQ(json_compact(Json(100.0)), "100.0");
}

TEST(Json, ParseFailureIsEmpty) {
  EXPECT_FALSE(json_parse("{nope").has_value());
  EXPECT_EQ(json_parse("[1]")->size(), 1u);
}

}  // namespace zuno::core
