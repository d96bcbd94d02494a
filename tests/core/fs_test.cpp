// Whole-file reads: exactly the file's bytes whatever the buffer held before, and nothing for a
// file that cannot be read. Store writes: all or nothing, owner only, and a full disk answered
// with its message.
#include "core/fs.hpp"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "core/error.hpp"

namespace zuno::core {
namespace {

TEST(Fs, ReadFileIntoGivesExactlyTheFileInAReusedBuffer) {
  // The process id keeps parallel runs out of each other's folder.
  const auto dir = std::filesystem::temp_directory_path() / ("zuno-fs-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::string big(3 << 20, '\0');
  // The pattern repeats every 251 bytes, which does not divide the usual block sizes, so a block
  // that is missing or in the wrong place changes the comparison.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 % 251);
  write_file(dir / "big.bin", big);
  // The explicit length keeps the zero byte and what follows it; a plain literal would stop at
  // "ab".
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
  // A failed read has to empty the buffer too, or a caller could take the old bytes for the file's
  // content.
  buffer = "left over";
  EXPECT_FALSE(read_file_into(dir / "missing.bin", buffer));
  EXPECT_TRUE(buffer.empty());
  EXPECT_FALSE(read_file(dir / "missing.bin").has_value());
  std::filesystem::remove_all(dir);
}

namespace fs = std::filesystem;

// The mask 07777 also keeps the set-id and sticky bits, so an unexpected one shows up. A missing
// file gives 0.
unsigned mode_of(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir))
    names.push_back(entry.path().filename().string());
  // Directory iteration has no fixed order, so the names are sorted for comparison.
  std::sort(names.begin(), names.end());
  return names;
}

// The message a failed atomic write throws ("" when it did not throw).
std::string failure_of(const fs::path& path, std::string_view data) {
  try {
    write_file_atomic(path, data);
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::io);
    return e.what();
  }
  return "";
}

class AtomicWrite : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("zuno-atomic-" + std::to_string(::getpid()));
    // Removes what an aborted run with the same process id may have left.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    // The fault outlives the test that set it, so it is cleared here even when a test stops early.
    set_write_fault_for_tests({});
    fs::remove_all(dir_);
  }
  fs::path dir_;
};

TEST_F(AtomicWrite, ReplacesWholeOwnerOnlyAndLeavesNoTemporaryFile) {
  // With no mask in force, the 0600 below has to come from the writer itself. The old mask is put
  // back right after the write because it holds for the whole process.
  const mode_t old_mask = ::umask(0);
  write_file_atomic(dir_ / "store.json", "first");
  ::umask(old_mask);
  EXPECT_EQ(read_file(dir_ / "store.json").value_or(""), "first");
  EXPECT_EQ(mode_of(dir_ / "store.json"), 0600u);
  ::chmod((dir_ / "store.json").c_str(), 0644);
  // The file was opened up to 0644 just before. Replacing it must bring back 0600 and not carry
  // over the old mode.
  write_file_atomic(dir_ / "store.json", "second, longer");
  EXPECT_EQ(read_file(dir_ / "store.json").value_or(""), "second, longer");
  EXPECT_EQ(mode_of(dir_ / "store.json"), 0600u);
  write_file_atomic(dir_ / "agent.plist", "<plist/>", 0644);
  EXPECT_EQ(mode_of(dir_ / "agent.plist"), 0644u);
  // The full listing shows that no temporary file is left beside the stores.
  EXPECT_EQ(names_in(dir_), (std::vector<std::string>{"agent.plist", "store.json"}));
}

TEST_F(AtomicWrite, KeptCopyHoldsThePreviousContentAfterTheNextWrite) {
  write_file_atomic(dir_ / "users.json", "version one");
  write_file_atomic(dir_ / "users.json.bak", "older");
  // Replaces the older backup. The following write must then put a new file in place of
  // users.json: writing into the existing one could alter a copy that shares its data.
  keep_copy_of(dir_ / "users.json", dir_ / "users.json.bak");
  write_file_atomic(dir_ / "users.json", "version two");
  EXPECT_EQ(read_file(dir_ / "users.json.bak").value_or(""), "version one");
  EXPECT_EQ(read_file(dir_ / "users.json").value_or(""), "version two");
  EXPECT_EQ(mode_of(dir_ / "users.json.bak"), 0600u);
  EXPECT_EQ(names_in(dir_), (std::vector<std::string>{"users.json", "users.json.bak"}));
}

TEST_F(AtomicWrite, FailedWriteKeepsTheOldFileAndNamesNoPath) {
  write_file_atomic(dir_ / "store.json", "the old content");
  struct Case {
    int error;
    std::string_view message;
  };
  // A full disk and an exhausted quota give the same message, as either means there is no room;
  // another error gives the general one.
  for (const Case& c : {Case{ENOSPC, DISK_FULL_MESSAGE}, Case{EDQUOT, DISK_FULL_MESSAGE},
                        Case{EIO, WRITE_FAILED_MESSAGE}}) {
    // The fault refers to the loop variable, so it has to be replaced or cleared before it could
    // run again after the loop.
    set_write_fault_for_tests([&](const fs::path&) { return c.error; });
    // Comparing with the fixed message shows that no path gets into the text.
    EXPECT_EQ(failure_of(dir_ / "store.json", std::string(100000, 'n')), c.message);
    EXPECT_EQ(read_file(dir_ / "store.json").value_or(""), "the old content");
    EXPECT_EQ(names_in(dir_), (std::vector<std::string>{"store.json"}));
  }
  set_write_fault_for_tests({});
  // A folder that cannot be written: the same, whoever runs the test (a missing folder).
  EXPECT_EQ(failure_of(dir_ / "missing" / "store.json", "x"), WRITE_FAILED_MESSAGE);
  EXPECT_EQ(std::string(DISK_FULL_MESSAGE), "磁盘空间不足，保存失败");
}

TEST_F(AtomicWrite, RealFullDiskKeepsTheOldFile) {
  const fs::path mount_point = dir_ / "small-disk";
  fs::create_directories(mount_point);
  // Mounting needs root, so the test is skipped elsewhere and the injected faults above cover the
  // case.
  if (::mount("tmpfs", mount_point.c_str(), "tmpfs", 0, "size=256k,mode=0700") != 0)
    GTEST_SKIP() << "cannot mount a small tmpfs here (needs root): " << std::strerror(errno);
  const fs::path store = mount_point / "store.json";
  write_file_atomic(store, "kept content");
  {
    // Fill the disk to the last page.
    std::FILE* f = std::fopen((mount_point / "filler").c_str(), "wb");
    std::string block(4096, 'f');
    // Flushing after each block makes a full disk show up here and end the loop, instead of
    // staying hidden in the stream's buffer.
    while (f && std::fwrite(block.data(), 1, block.size(), f) == block.size() &&
           std::fflush(f) == 0) {
    }
    if (f) std::fclose(f);
  }
  EXPECT_EQ(failure_of(store, std::string(64 * 1024, 'z')), DISK_FULL_MESSAGE);
  EXPECT_EQ(read_file(store).value_or(""), "kept content");
  // The failed attempt must also remove its temporary file, which would otherwise go on using up
  // the little space there is.
  EXPECT_EQ(names_in(mount_point), (std::vector<std::string>{"filler", "store.json"}));
  fs::remove(mount_point / "filler");
  // Once the filler is gone the same store can be written again, so the failure left no lasting
  // state.
  write_file_atomic(store, "new content");
  EXPECT_EQ(read_file(store).value_or(""), "new content");
  ::umount2(mount_point.c_str(), MNT_DETACH);
}

TEST(AtomicWriteNames, TemporaryNamesCarryTheWritersProcess) {
  long long pid = 0;
  // The first number is the writer's process id, handed out through the optional pointer; the
  // second must be present too.
  EXPECT_TRUE(is_atomic_write_temp_name("users.json.tmp-4242-139872", &pid));
  EXPECT_EQ(pid, 4242);
  EXPECT_TRUE(is_atomic_write_temp_name("feedback.json.tmp-17-2"));
  // Near misses: a missing or empty number, a process id with a letter in it, and a name with
  // nothing before ".tmp-".
  for (const char* name :
       {"users.json", "users.json.tmp", "users.json.tmp-", "users.json.tmp-12",
        "users.json.tmp-12-", "users.json.tmp-x1-2", ".tmp-1-2", "notes.tmp-abc"})
    EXPECT_FALSE(is_atomic_write_temp_name(name)) << name;
}

}  // namespace
}  // namespace zuno::core
