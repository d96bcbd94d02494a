// Fuzz target: every raster decoder, reached the way files reach it (format from the content).
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string_view>

#include "imaging/decode.hpp"
#include "imaging/memory_budget.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A small budget keeps huge-header inputs inside the fuzzer's memory limit; they must fail
  // cleanly, which is what is being tested.
  static const bool budget = (zuno::imaging::set_decode_memory_budget_for_tests(256u << 20), true);
  (void)budget;
  try {
    auto image = zuno::imaging::decode_image(
        std::string_view(reinterpret_cast<const char*>(data), size));
    volatile std::size_t sink = image.data.size();
    (void)sink;
  } catch (const std::exception&) {
  }
  return 0;
}
