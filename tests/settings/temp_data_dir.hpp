// A fresh temporary data directory per test, pointed at by DATA_DIR for the test's duration.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "settings/data_dir.hpp"
#include "support/portable.hpp"

namespace zuno::test_support {

inline std::filesystem::path make_temp_dir(const char* tag = "zuno-test") {
  return make_unique_temp_dir(tag);
}

class TempDataDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = make_temp_dir();
    data_ = root_ / "data";
    settings::set_data_dir_for_tests(data_);
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  std::filesystem::path root_;
  std::filesystem::path data_;
};

}  // namespace zuno::test_support
