// Fuzz target: the Photoshop composite reader and the embedded-thumbnail walk.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <string>

#include "imaging/memory_budget.hpp"
#include "imaging/psd.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool budget = (zuno::imaging::set_decode_memory_budget_for_tests(256u << 20), true);
  (void)budget;
  try {
    auto image = zuno::imaging::read_psd_composite(data, size);
    if (image) {
      volatile std::size_t sink = image->data.size();
      (void)sink;
    }
  } catch (const std::exception&) {
  }
  // The thumbnail walk and the file reader read from a file; one per process is enough.
  static const std::string path = "/tmp/zuno-psd-fuzz-" + std::to_string(getpid()) + ".psd";
  if (std::FILE* f = std::fopen(path.c_str(), "wb")) {
    std::fwrite(data, 1, size, f);
    std::fclose(f);
    try {
      (void)zuno::imaging::embedded_design_image(path);
      (void)zuno::imaging::read_psd_composite_file(path);
    } catch (const std::exception&) {
    }
  }
  return 0;
}
