// A process-wide memory budget shared by concurrent decodes, so that many workers meeting many
// huge images at once fail one file each instead of taking the process down.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zuno::imaging {

// Bytes held for one decode; released when destroyed. Movable, not copyable.
class MemoryReservation {
 public:
  MemoryReservation() = default;
  explicit MemoryReservation(std::size_t bytes) : bytes_(bytes) {}
  MemoryReservation(MemoryReservation&& other) noexcept : bytes_(other.bytes_) { other.bytes_ = 0; }
  MemoryReservation& operator=(MemoryReservation&& other) noexcept;
  MemoryReservation(const MemoryReservation&) = delete;
  MemoryReservation& operator=(const MemoryReservation&) = delete;
  ~MemoryReservation() { release(); }
  void release();
  std::size_t bytes() const { return bytes_; }

 private:
  std::size_t bytes_ = 0;
};

// Reserves `bytes` (use decode_bytes_for to compute them) before a decoder allocates. A request
// larger than the whole budget fails at once; one that fits the budget but not what other
// decodes hold now waits for them, and fails when the wait grows long. Failure raises
// core::Error(resource, "图片太大，内存不足：{width}×{height}"). Thread-safe.
MemoryReservation reserve_decode_memory(std::size_t bytes, std::int64_t width, std::int64_t height);

// While one lives, every reservation on this thread for a picture of more than `pixels` pixels
// raises core::Error(invalid_input, "图片尺寸过大") instead, before any memory is taken: every
// decoder reserves once it has read the size and before it reads a pixel. Nests; 0 = no limit.
class ScopedPixelLimit {
 public:
  explicit ScopedPixelLimit(long long pixels);
  ~ScopedPixelLimit();
  ScopedPixelLimit(const ScopedPixelLimit&) = delete;
  ScopedPixelLimit& operator=(const ScopedPixelLimit&) = delete;

 private:
  long long previous_;
};

inline constexpr const char* PICTURE_TOO_LARGE_MESSAGE = "图片尺寸过大";

// width × height × bytes_per_pixel, saturating instead of overflowing.
std::size_t decode_bytes_for(std::int64_t width, std::int64_t height, int bytes_per_pixel);

// The budget in bytes: half of the physical memory (at least 256 MiB).
std::size_t decode_memory_budget();
std::size_t decode_memory_in_use();

// Tests only: replaces the budget (0 restores the default).
void set_decode_memory_budget_for_tests(std::size_t bytes);

}  // namespace zuno::imaging
