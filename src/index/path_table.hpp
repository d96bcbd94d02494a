// A compact hash table from path text to the stored record of that path: keys live in one
// arena and slots in one array, so a library of a million indexed files loads without a
// million small allocations.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "index/database.hpp"

namespace zuno::index {

class PathTable {
 public:
  explicit PathTable(std::size_t expected = 0);

  // Inserts or replaces.
  void put(std::string_view path, const ExistingRecord& record);
  ExistingRecord* find(std::string_view path);
  const ExistingRecord* find(std::string_view path) const;
  std::size_t size() const { return size_; }

  template <class Fn>
  void for_each(Fn&& fn) const {
    for (const auto& s : slots_)
      if (s.len != kEmpty) fn(key(s), s.record);
  }
  template <class Fn>
  void for_each_mutable(Fn&& fn) {
    for (auto& s : slots_)
      if (s.len != kEmpty) fn(key(s), s.record);
  }

 private:
  static constexpr std::uint32_t kEmpty = 0xFFFFFFFFu;
  struct Slot {
    std::uint64_t hash = 0;
    std::uint64_t offset = 0;
    std::uint32_t len = kEmpty;
    ExistingRecord record;
  };
  std::string_view key(const Slot& s) const { return {arena_.data() + s.offset, s.len}; }
  std::size_t probe(std::string_view path, std::uint64_t hash) const;
  void grow();

  std::vector<Slot> slots_;
  std::string arena_;
  std::size_t size_ = 0;
};

}  // namespace zuno::index
