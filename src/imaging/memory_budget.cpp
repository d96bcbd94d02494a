// The shared decode memory budget.
#include "imaging/memory_budget.hpp"

#include <chrono>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <string>

#include "core/error.hpp"
#include "core/system_info.hpp"

namespace zuno::imaging {

namespace {

// Counts the bytes that running decodes have claimed and makes new claims wait until they fit.
// reserve_decode_memory adds to the shared count and returns a MemoryReservation, whose release
// subtracts the same amount and wakes the waiters. The count and the override are touched only
// under one mutex, while the pixel limit belongs to its thread and needs none.
std::mutex budget_mutex;
std::condition_variable budget_released;
std::size_t budget_in_use = 0;
std::size_t budget_override = 0;
thread_local long long pixel_limit = 0;

std::size_t default_budget() {
  static const std::size_t value = [] {
    const std::uint64_t bytes = core::physical_memory_bytes();
    // An unknown memory size (0) counts as 4 GiB, which gives a budget of 2 GiB.
    std::size_t physical = bytes > 0 ? static_cast<std::size_t>(bytes) : std::size_t{4} << 30;
    std::size_t half = physical / 2;
    return half < (std::size_t{256} << 20) ? (std::size_t{256} << 20) : half;
  }();
  return value;
}

// The caller must hold budget_mutex, since the override is read here without locking.
std::size_t budget_locked() { return budget_override ? budget_override : default_budget(); }

[[noreturn]] void too_large(std::int64_t width, std::int64_t height) {
  throw core::Error(core::ErrorKind::resource,
                    "图片太大，内存不足：" + std::to_string(width) + "×" + std::to_string(height));
}

}  // namespace

MemoryReservation& MemoryReservation::operator=(MemoryReservation&& other) noexcept {
  if (this != &other) {
    release();
    bytes_ = other.bytes_;
    other.bytes_ = 0;
  }
  return *this;
}

void MemoryReservation::release() {
  if (!bytes_) return;
  {
    std::lock_guard lock(budget_mutex);
    budget_in_use -= bytes_;
  }
  bytes_ = 0;
  // Wakes all waiters because they want different amounts, and the one woken alone might still not
  // fit.
  budget_released.notify_all();
}

std::size_t decode_bytes_for(std::int64_t width, std::int64_t height, int bytes_per_pixel) {
  constexpr std::size_t max = std::numeric_limits<std::size_t>::max();
  if (width <= 0 || height <= 0 || bytes_per_pixel <= 0) return 0;
  auto w = static_cast<std::size_t>(width);
  auto h = static_cast<std::size_t>(height);
  auto b = static_cast<std::size_t>(bytes_per_pixel);
  // Dividing first finds the overflow before it can happen.
  if (w > max / h) return max;
  std::size_t pixels = w * h;
  if (pixels > max / b) return max;
  return pixels * b;
}

ScopedPixelLimit::ScopedPixelLimit(long long pixels) : previous_(pixel_limit) {
  pixel_limit = pixels;
}

ScopedPixelLimit::~ScopedPixelLimit() { pixel_limit = previous_; }

MemoryReservation reserve_decode_memory(std::size_t bytes, std::int64_t width,
                                        std::int64_t height) {
  // The division runs first so that the product cannot overflow: with a limit of 100 and height 7,
  // widths above 14 are refused without multiplying.
  if (pixel_limit > 0 && width > 0 && height > 0 && (width > pixel_limit / height || width * height > pixel_limit))
    throw core::Error(core::ErrorKind::invalid_input, PICTURE_TOO_LARGE_MESSAGE);
  if (bytes == 0) return {};
  std::unique_lock lock(budget_mutex);
  if (bytes > budget_locked()) too_large(width, height);
  // Others release as their decodes finish; a wait that long means the memory is not coming back
  // soon (or this thread already holds part of it), so this one file fails instead.
  bool fits = budget_released.wait_for(lock, std::chrono::seconds(30), [&] {
    // Use can exceed a budget that was just lowered; without the first test the subtraction would
    // then wrap.
    return budget_in_use <= budget_locked() && bytes <= budget_locked() - budget_in_use;
  });
  if (!fits) too_large(width, height);
  budget_in_use += bytes;
  return MemoryReservation(bytes);
}

std::size_t decode_memory_budget() {
  std::lock_guard lock(budget_mutex);
  return budget_locked();
}

std::size_t decode_memory_in_use() {
  std::lock_guard lock(budget_mutex);
  return budget_in_use;
}

void set_decode_memory_budget_for_tests(std::size_t bytes) {
  {
    std::lock_guard lock(budget_mutex);
    budget_override = bytes;
  }
  budget_released.notify_all();
}

}  // namespace zuno::imaging
