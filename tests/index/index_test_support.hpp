// Shared fixture for the index tests: a fresh temporary data directory per test.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "settings/data_dir.hpp"

namespace zuno::index::testing {

class IndexTempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    // Two random numbers keep test processes that run side by side apart.
    dir_ = std::filesystem::temp_directory_path() /
           ("zuno-index-test-" + std::to_string(rd()) + "-" + std::to_string(rd()));
    std::filesystem::create_directories(dir_ / "data");
    // Must come before any database or log use, so that the test works on its own data.
    settings::set_data_dir_for_tests(dir_ / "data");
  }
  void TearDown() override {
    std::error_code ec;
    // Gives the owner back the rights needed to delete. Errors go to `ec`, so a failed clean-up
    // does not fail the test.
    std::filesystem::permissions(dir_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(dir_, ec);
  }
  std::filesystem::path dir_;

  // Creates missing parent folders and replaces an existing file.
  static void write(const std::filesystem::path& p, const std::string& data = "x") {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << data;
  }
};

}  // namespace zuno::index::testing
