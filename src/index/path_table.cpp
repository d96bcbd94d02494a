// Open addressing with linear probing; the table stays at most half full.
#include "index/path_table.hpp"

#include <functional>

namespace zuno::index {

// Maps path text to a record for put and both forms of find, all of which go through probe. Probe
// returns either the path's own slot or the empty slot where it belongs, so callers test len to
// tell the two apart. The slot count must stay a power of two for the masks to work: expecting 100
// paths gives 256 slots.
PathTable::PathTable(std::size_t expected) {
  std::size_t cap = 16;
  while (cap < expected * 2) cap <<= 1;
  slots_.resize(cap);
  arena_.reserve(expected * 48);
}

// Ends only because some slot is empty, which the growth check in put ensures.
std::size_t PathTable::probe(std::string_view path, std::uint64_t hash) const {
  const std::size_t mask = slots_.size() - 1;
  std::size_t i = static_cast<std::size_t>(hash) & mask;
  for (;;) {
    const Slot& s = slots_[i];
    if (s.len == kEmpty || (s.hash == hash && key(s) == path)) return i;
    i = (i + 1) & mask;
  }
}

void PathTable::grow() {
  std::vector<Slot> old;
  old.swap(slots_);
  slots_.resize(old.size() * 2);
  const std::size_t mask = slots_.size() - 1;
  for (auto& s : old) {
    if (s.len == kEmpty) continue;
    std::size_t i = static_cast<std::size_t>(s.hash) & mask;
    while (slots_[i].len != kEmpty) i = (i + 1) & mask;
    slots_[i] = s;
  }
}

void PathTable::put(std::string_view path, const ExistingRecord& record) {
  // Growing must come before probing, since it moves the slots and makes pointers from find
  // invalid. With 16 slots, the ninth path doubles the table.
  if ((size_ + 1) * 2 > slots_.size()) grow();
  const std::uint64_t hash = std::hash<std::string_view>{}(path);
  Slot& s = slots_[probe(path, hash)];
  if (s.len == kEmpty) {
    s.hash = hash;
    s.offset = arena_.size();
    s.len = static_cast<std::uint32_t>(path.size());
    arena_.append(path);
    ++size_;
  }
  s.record = record;
}

ExistingRecord* PathTable::find(std::string_view path) {
  Slot& s = slots_[probe(path, std::hash<std::string_view>{}(path))];
  return s.len == kEmpty ? nullptr : &s.record;
}

const ExistingRecord* PathTable::find(std::string_view path) const {
  const Slot& s = slots_[probe(path, std::hash<std::string_view>{}(path))];
  return s.len == kEmpty ? nullptr : &s.record;
}

}  // namespace zuno::index
