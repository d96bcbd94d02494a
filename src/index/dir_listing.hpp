// Listing one directory without following symbolic links: the per-OS provider behind the scan,
// replaceable in tests by a listing that fails or hangs.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zuno::index {

enum class DirEntryType { directory, other, unknown };

struct DirEntry {
  std::string name;
  // `directory` only for real directories (a link to one is `other`); `unknown` when the type
  // could not be read even with lstat.
  DirEntryType type = DirEntryType::unknown;
  // A symbolic link (or another kind of reparse point): the scan checks where it leads.
  bool link = false;
};

struct DirListing {
  std::vector<DirEntry> entries;
  std::optional<std::int64_t> mtime_ns;  // the directory's own modification time, when readable
};

// Thread-safe: the scan calls `list` from many worker threads at once.
class DirLister {
 public:
  virtual ~DirLister() = default;
  // The entries of `dir` ("." and ".." left out), or nullopt when the directory cannot be listed.
  // May block for as long as the file system does (a dead network share).
  virtual std::optional<DirListing> list(const std::string& dir) = 0;
};

// opendir/readdir on POSIX (entry types from the listing, lstat only when unknown),
// FindFirstFileW on Windows.
std::shared_ptr<DirLister> native_dir_lister();

}  // namespace zuno::index
