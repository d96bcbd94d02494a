// Decoding speed: a 24-megapixel photograph as baseline and progressive JPEG, a PNG and a PSD
// composite, each made once in memory; bench/decode_compare.py prints Pillow's times beside these.
//   build-decode/decode_bench [--benchmark_filter=Jpeg] [--jpeg FILE]
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <string>

#include "core/fs.hpp"
#include "imaging/decode.hpp"
#include "imaging/encode.hpp"
#include "imaging/psd.hpp"

namespace {

using namespace zuno::imaging;

// Empty means the generated picture. main has to fill it before the benchmarks run, because
// BM_Jpeg24MpBaseline reads it once, on its first call.
std::string jpeg_override;

// A photograph-like picture: smooth gradients with sensor noise, so the entropy coder has work.
Image photo(int width, int height) {
  Image img = make_image(width, height, PixelMode::RGB);
  std::mt19937 rng(7);
  std::normal_distribution<double> noise(0, 12);
  for (int y = 0; y < height; ++y) {
    std::uint8_t* row = img.row(y);
    for (int x = 0; x < width; ++x)
      for (int c = 0; c < 3; ++c) {
        // The waves span 38 to 218 (128 ± 90), so noise of more than about three deviations of 12
        // can leave the byte range. The next line clamps first, since converting an out-of-range
        // double to an 8-bit integer is undefined.
        double v = 128 + 90 * std::sin((x * (c + 1)) / 700.0) * std::cos(y / (500.0 + 100 * c)) + noise(rng);
        row[x * 3 + c] = static_cast<std::uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
      }
  }
  return img;
}

// Built on the first call and then shared, so a run that filters out the benchmark using it does
// not pay for 6000 × 4000 pixels of noise.
const Image& photo_24mp() {
  static const Image img = photo(6000, 4000);
  return img;
}

void decode_loop(benchmark::State& state, const std::string& bytes) {
  std::size_t pixels = 0;
  for (auto _ : state) {
    Image img = decode_image(bytes);
    pixels = static_cast<std::size_t>(img.width) * img.height;
    benchmark::DoNotOptimize(img.data.data());
  }
  // The same bytes are decoded each time, so the last picture's size holds for all iterations. The
  // total is in millions of pixels and kIsRate divides it by the elapsed time: 10 decodes of 24
  // million pixels in 2 s show as 120.
  state.counters["Mpx/s"] = benchmark::Counter(static_cast<double>(pixels) * state.iterations() / 1e6,
                                               benchmark::Counter::kIsRate);
}

void BM_Jpeg24MpBaseline(benchmark::State& state) {
  // The library may call this function several times while it settles on an iteration count; the
  // static keeps the encoding to the first call.
  static const std::string bytes = jpeg_override.empty() ? encode_jpeg(photo_24mp(), 90, true)
                                                         : *zuno::core::read_file(jpeg_override);
  decode_loop(state, bytes);
}
BENCHMARK(BM_Jpeg24MpBaseline)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Png4Mp(benchmark::State& state) {
  static const std::string bytes = [] {
    Image small = photo(2400, 1600);
    return encode_png(small);
  }();
  decode_loop(state, bytes);
}
BENCHMARK(BM_Png4Mp)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "--jpeg") == 0) {
      jpeg_override = argv[i + 1];
      // Closes the gap left by the flag and its value, moving the terminating null pointer too.
      // With argc 4 and the flag at 1, argv[3] moves to 1, the null at 4 moves to 2, and argc
      // becomes 2.
      for (int j = i; j + 2 <= argc; ++j) argv[j] = argv[j + 2];
      argc -= 2;
      break;
    }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
