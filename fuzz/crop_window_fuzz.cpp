// Fuzz target: the window decoder that reads a piece of a library JPEG file again for a crop hit.
// The first six bytes choose the window and its least size (shares of the picture), the rest is
// the file; the picture's size comes from the whole-picture decoder, as the index holds it.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string_view>

#include "imaging/crop_features.hpp"
#include "imaging/decode.hpp"
#include "imaging/memory_budget.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool budget = (zuno::imaging::set_decode_memory_budget_for_tests(256u << 20), true);
  (void)budget;
  if (size < 6) return 0;
  const std::string_view file(reinterpret_cast<const char*>(data + 6), size - 6);
  int width = 0, height = 0;
  try {
    const zuno::imaging::Image whole = zuno::imaging::decode_image(file);
    width = whole.width;
    height = whole.height;
  } catch (const std::exception&) {
    // Not decodable as a whole: the window decoder must decline it just as cleanly.
    width = 1 + data[0];
    height = 1 + data[1];
  }
  auto share = [](std::uint8_t v, int of) { return static_cast<int>(static_cast<long long>(v) * of / 255); };
  const int x = share(data[0], width - 1), y = share(data[1], height - 1);
  const int w = 1 + share(data[2], width - x - 1), h = 1 + share(data[3], height - y - 1);
  try {
    auto window = zuno::imaging::decode_jpeg_window(file, width, height, x, y, w, h,
                                                    data[4] * 2, data[5] * 2);
    volatile std::size_t sink = window ? window->data.size() : 0;
    (void)sink;
  } catch (const std::exception&) {
  }
  return 0;
}
