// Whole-file reads: exactly the file's bytes whatever the buffer held before, and nothing for a
// file that cannot be read.
#include "core/fs.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace zuno::core {
namespace {

TEST(Fs, ReadFileIntoGivesExactlyTheFileInAReusedBuffer) {
  const auto dir = std::filesystem::temp_directory_path() / ("zuno-fs-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::string big(3 << 20, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 % 251);
  write_file(dir / "big.bin", big);
  write_file(dir / "small.bin", std::string("ab\0c", 4));
  write_file(dir / "empty.bin", "");
  std::string buffer;
  ASSERT_TRUE(read_file_into(dir / "big.bin", buffer));
  EXPECT_EQ(buffer, big);
  ASSERT_TRUE(read_file_into(dir / "small.bin", buffer));  // shorter than what the buffer held
  EXPECT_EQ(buffer, std::string("ab\0c", 4));
  ASSERT_TRUE(read_file_into(dir / "empty.bin", buffer));
  EXPECT_TRUE(buffer.empty());
  EXPECT_EQ(read_file(dir / "big.bin").value_or(""), big);
  buffer = "left over";
  EXPECT_FALSE(read_file_into(dir / "missing.bin", buffer));
  EXPECT_TRUE(buffer.empty());
  EXPECT_FALSE(read_file(dir / "missing.bin").has_value());
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace zuno::core
