// Per-picture cost of indexing work: decode, the three fingerprints (plus tiles of tall
// pictures) and a 420 × 360 thumbnail. Pictures are named with --image=PATH (repeatable);
// bench/imaging_compare.py makes them, runs this and times the same work with Pillow + numpy.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "imaging/convert.hpp"
#include "core/fs.hpp"
#include "imaging/decode.hpp"
#include "imaging/decoders.hpp"
#include "imaging/features.hpp"
#include "imaging/picture_stream.hpp"
#include "imaging/regions.hpp"
#include "imaging/resample.hpp"

namespace {

using namespace zuno::imaging;

// Fits the picture within 420 × 360, keeping its aspect ratio.
std::pair<int, int> thumbnail_size(int w, int h) {
  // Small pictures keep their size; nothing is enlarged.
  if (w <= 420 && h <= 360) return {w, h};
  // The tighter side decides: 4000 × 3000 gives min(0.105, 0.12), hence 420 × 315. A very thin
  // picture could round to nothing, as 10 × 8000 at 0.045 gives a width of 0.45, so each side is
  // held at 1 or more.
  const double scale = std::min(420.0 / w, 360.0 / h);
  return {std::max(1, static_cast<int>(std::lround(w * scale))),
          std::max(1, static_cast<int>(std::lround(h * scale)))};
}

void index_one(benchmark::State& state, const std::string& path) {
  std::size_t tiles = 0;
  for (auto _ : state) {
    // As indexing does it: from the rows as they are decoded where the file allows, else whole.
    const std::string bytes = read_image_file(path);
    // An empty result means the rows could not be streamed, and the code below then does the same
    // work on the whole picture. The size function is passed instead of a size because the
    // dimensions are not known here before decoding.
    if (auto streamed = index_work_from_rows(bytes, thumbnail_size)) {
      tiles = streamed->features.regions.size();
      benchmark::DoNotOptimize(streamed->features.features.phash.data());
      benchmark::DoNotOptimize(streamed->thumbnail.data.data());
      continue;
    }
    const Image decoded = decode_image(bytes, path);
    const Image normalized = is_normalized(decoded) ? Image{} : normalize_image(decoded);
    const Image& rgb = is_normalized(decoded) ? decoded : normalized;
    const FeaturesWithRegions result = extract_features_and_regions(rgb);
    const auto [tw, th] = thumbnail_size(rgb.width, rgb.height);
    const Image thumb = resize_thumbnail(rgb, tw, th);
    tiles = result.regions.size();
    benchmark::DoNotOptimize(result.features.phash.data());
    benchmark::DoNotOptimize(thumb.data.data());
  }
  // Counters are added up over the threads: a picture with 3 tiles shows 24 at 8 threads. For
  // pictures_per_s the same sum is the wanted total throughput.
  state.counters["tiles"] = static_cast<double>(tiles);
  state.counters["pictures_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void fingerprints_only(benchmark::State& state, const std::string& path, bool simd) {
  const Image rgb = normalize_image(decode_image_file(path));
  // The switch is shared by all threads, so one thread sets it. The benchmark loop starts and ends
  // with all threads waiting for each other, so the setting is in place before any timed work and
  // is restored only after the last thread has finished.
  if (state.thread_index() == 0) set_lanczos_simd_enabled(simd);
  for (auto _ : state) {
    const FeaturesWithRegions result = extract_features_and_regions(rgb);
    benchmark::DoNotOptimize(result.features.phash.data());
  }
  if (state.thread_index() == 0) set_lanczos_simd_enabled(true);
}

// Decoding alone, from the file in memory: the decoder in use against libpng's own reader.
void decode_only(benchmark::State& state, const std::string& path, bool libpng) {
  // Read before the loop, so that the disk plays no part in the timing, unlike index_one, which
  // reads the file in every iteration.
  const std::string bytes = zuno::core::read_file(path).value_or(std::string());
  const auto* d = reinterpret_cast<const std::uint8_t*>(bytes.data());
  for (auto _ : state) {
    const Image decoded = libpng ? decode_png_libpng(d, bytes.size()) : decode_image(bytes);
    benchmark::DoNotOptimize(decoded.data.data());
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> images;
  std::vector<char*> rest;
  // Starts at 0 so that the program name stays first in rest, where the benchmark library expects
  // it. The --image flags are taken out, and the rest is handed on.
  for (int i = 0; i < argc; ++i) {
    if (std::strncmp(argv[i], "--image=", 8) == 0) {
      images.emplace_back(argv[i] + 8);
    } else {
      rest.push_back(argv[i]);
    }
  }
  for (const auto& path : images) {
    // Without a slash find_last_of returns npos, and npos + 1 wraps to 0, which keeps the whole
    // path as the name.
    const std::string name = path.substr(path.find_last_of('/') + 1);
    // Registration only stores the function; it runs later from RunSpecifiedBenchmarks, so the
    // lambda holds its own copy of the path. ThreadRange(1, 8) gives runs with 1, 2, 4 and 8
    // threads.
    benchmark::RegisterBenchmark(("index/" + name).c_str(),
                                 [path](benchmark::State& s) { index_one(s, path); })
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->ThreadRange(1, 8);
    // The comparison with libpng makes sense for PNG files only, which are recognised by a
    // lower-case ending.
    if (name.size() > 4 && name.substr(name.size() - 4) == ".png")
      for (bool libpng : {false, true})
        benchmark::RegisterBenchmark(("decode/" + name + (libpng ? "/libpng" : "/ours")).c_str(),
                                     [path, libpng](benchmark::State& s) { decode_only(s, path, libpng); })
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime()
            ->Threads(1);
    for (bool simd : {true, false}) {
      benchmark::RegisterBenchmark(
          ("fingerprints/" + name + (simd ? "/simd" : "/scalar")).c_str(),
          [path, simd](benchmark::State& s) { fingerprints_only(s, path, simd); })
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime()
          ->Threads(1)
          ->Threads(8);
    }
  }
  // Initialize takes the flags it knows out of the list and lowers the count to match, so it needs
  // a variable it can change.
  int count = static_cast<int>(rest.size());
  benchmark::Initialize(&count, rest.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
