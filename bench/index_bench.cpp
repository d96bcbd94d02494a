// Index runs over an unchanged, fully indexed library of 100,000 files in 10,000 folders: the
// new-only run against the bare scan, and the full run's files per second.
// Usage: index_bench [--lib=DIR] [--data=DIR] [--workers=N] [--runs=N]. The library and its index
// are built once (the first full run is not timed) and reused.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "core/process.hpp"
#include "imaging/encode.hpp"
#include "index/index_run.hpp"
#include "index/scanner.hpp"
#include "settings/data_dir.hpp"

namespace fs = std::filesystem;
using namespace zuno;

namespace {

// Folders are spread over 100 groups of 100: folder 1234 becomes g12/f34, since 1234 / 100 is 12
// and 1234 % 100 is 34.
constexpr int kFolders = 10000, kFiles = 10;

// The .complete marker is written last, so a generation that was interrupted runs again in full
// and overwrites the same names. Once the marker exists, changed counts or contents take effect
// only after the library folder is deleted.
void make_library(const fs::path& root) {
  if (fs::exists(root / ".complete")) return;
  std::cout << "generating " << root << " ..." << std::endl;
  auto img = imaging::make_image(8, 8, imaging::PixelMode::RGB);
  // The cast wraps at 256: byte 20 would be 260 and is stored as 4.
  for (std::size_t i = 0; i < img.data.size(); ++i) img.data[i] = static_cast<std::uint8_t>(i * 13);
  // Encoded once and written to every file, so all files of the library have identical content.
  const std::string png = imaging::encode_png(img);
  for (int d = 0; d < kFolders; ++d) {
    fs::path dir = root / ("g" + std::to_string(d / 100)) / ("f" + std::to_string(d % 100));
    fs::create_directories(dir);
    for (int f = 0; f < kFiles; ++f) std::ofstream(dir / ("p" + std::to_string(f) + ".png"), std::ios::binary) << png;
  }
  std::ofstream(root / ".complete") << "1";
}

// Sorts the timings and takes the one at index size / 2: the middle of 3 runs, the third smallest
// of 4. runs must be at least 1, because an empty list has no element to return. The pause falls
// after the clock is read and is not counted.
template <class Fn>
double median_seconds(int runs, Fn&& fn) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    auto start = std::chrono::steady_clock::now();
    fn();
    times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    // Let the background cache clean-up of the run finish before the next measurement.
    std::this_thread::sleep_for(std::chrono::seconds(2));
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  fs::path lib = fs::temp_directory_path() / "zuno-index-bench-lib";
  fs::path data = fs::temp_directory_path() / "zuno-index-bench-data";
  int workers = 16, runs = 3;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // rfind with position 0 can match only at the start, so this is a prefix test; the substr
    // offset must equal the length of the prefix.
    if (a.rfind("--lib=", 0) == 0) lib = a.substr(6);
    if (a.rfind("--data=", 0) == 0) data = a.substr(7);
    if (a.rfind("--workers=", 0) == 0) workers = std::stoi(a.substr(10));
    if (a.rfind("--runs=", 0) == 0) runs = std::stoi(a.substr(7));
  }
  fs::create_directories(data);
  // Has to come before the first index call, so that the runs work on the data directory chosen
  // here.
  settings::set_data_dir_for_tests(data);
  make_library(lib);
  const std::string root = lib.string();

  index::IndexRunOptions options;
  // The run and the scan inside it get the same thread count as the bare scan, which keeps the
  // printed ratio comparable.
  options.workers = workers;
  options.scan.max_workers = workers;
  // The marker lives in the data directory, not in the library: a new --data gets its own setup
  // run even when the library is reused.
  if (!fs::exists(data / ".indexed")) {
    auto start = std::chrono::steady_clock::now();
    auto first = index::index_library(root, "", {}, {}, options);
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("first full run (untimed setup): %.1f s, %s\n", secs,
                first["message"].get<std::string>().c_str());
    index::index_library(root, "", {}, {}, options);  // records the directories
    std::ofstream(data / ".indexed") << "1";
    std::this_thread::sleep_for(std::chrono::seconds(3));
  }

  // Filled by the scan below; the last run's count is the numerator of the files per second.
  std::size_t files = 0;
  double t_scan = median_seconds(runs, [&] {
    auto r = index::scan_image_paths_and_dirs_for_roots({root}, {}, {}, options.scan);
    files = r.image_paths.size();
  });
  std::string new_message, full_message;
  double t_new = median_seconds(runs, [&] {
    new_message = index::index_new_images(root, "", {}, {}, false, options)["message"];
  });
  double t_full = median_seconds(runs, [&] {
    full_message = index::index_library(root, "", {}, {}, options)["message"];
  });
  std::printf("library: %s, %zu files, %d workers, median of %d runs\n", root.c_str(), files,
              workers, runs);
  std::printf("bare scan          %8.1f ms\n", t_scan * 1000);
  std::printf("new-only run       %8.1f ms   ratio to scan %.2f (goal <= 2.0)\n", t_new * 1000,
              t_new / t_scan);
  // With 100,000 files the goal of 30,000 files/s means a median of at most about 3.3 s.
  std::printf("full run           %8.1f ms   %.0f files/s (goal >= 30000)\n", t_full * 1000,
              static_cast<double>(files) / t_full);
  std::printf("  %s\n  %s\n", new_message.c_str(), full_message.c_str());
  core::exit_process(0);
}
