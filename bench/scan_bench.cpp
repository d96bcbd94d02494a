// Library scan speed against fd (Debian fd-find) on the same warm tree with the same thread
// count. Usage: scan_bench [--tree=DIR] [--threads=N] [--runs=N]; the tree (200,000 files in
// 20,000 folders) is generated once under DIR and reused.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "core/process.hpp"
#include "index/scanner.hpp"
#include "settings/data_dir.hpp"

namespace fs = std::filesystem;
using zuno::index::scan_image_paths_and_dirs_for_roots;

namespace {

constexpr int kTop = 200, kSub = 100, kFiles = 10;  // 20,000 leaf folders, 200,000 files

// The marker is written after the last file, so a partly generated tree is completed on the next
// start, and a tree with the marker is left as it is.
void make_tree(const fs::path& root) {
  if (fs::exists(root / ".complete")) return;
  std::cout << "generating " << root << " ..." << std::endl;
  // Indexed by the file number, so kFiles must not exceed the ten entries. Nine of them are in the
  // extension list given to fdfind and .txt is not, which leaves 180,000 of the 200,000 files to
  // match.
  const char* ext[] = {".jpg", ".png", ".psd", ".jpg", ".png", ".gif", ".jpg", ".webp", ".ai", ".txt"};
  for (int t = 0; t < kTop; ++t) {
    for (int s = 0; s < kSub; ++s) {
      fs::path dir = root / ("top" + std::to_string(t)) / ("sub" + std::to_string(s));
      fs::create_directories(dir);
      for (int f = 0; f < kFiles; ++f) {
        std::ofstream(dir / ("file" + std::to_string(f) + ext[f])) << "x";
      }
    }
  }
  std::ofstream(root / ".complete") << "1";
}

// With the default of 7 runs this returns index 3 of the sorted times, the true middle; an even
// count gives the upper of the two middle values. runs must be at least 1.
template <class Fn>
double median_seconds(int runs, Fn&& fn) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    auto start = std::chrono::steady_clock::now();
    fn();
    times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  fs::path tree = fs::temp_directory_path() / "zuno-scan-bench-tree";
  int threads = 16, runs = 7;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--tree=", 0) == 0) tree = a.substr(7);
    if (a.rfind("--threads=", 0) == 0) threads = std::stoi(a.substr(10));
    if (a.rfind("--runs=", 0) == 0) runs = std::stoi(a.substr(7));
  }
  zuno::settings::set_data_dir_for_tests(fs::temp_directory_path() / "zuno-scan-bench-data");
  make_tree(tree);
  std::string root = tree.string();

  zuno::index::ScanOptions options;
  options.max_workers = threads;
  std::size_t found = 0, dirs = 0;
  // Keeps the counts of the latest scan for the summary line.
  auto ours = [&] {
    auto r = scan_image_paths_and_dirs_for_roots({root}, {}, {}, options);
    found = r.image_paths.size();
    dirs = r.dir_records.size();
  };
  // -u turns off fd's ignore rules and its skipping of hidden files, -t f keeps regular files
  // only, and -j sets the same thread count as our scan.
  std::vector<std::string> fd = {"fdfind", "-u", "-t", "f", "-j", std::to_string(threads)};
  // Each extension needs its own -e; fd reports files that match any one of them.
  for (const char* e : {"bmp", "gif", "jpg", "jpeg", "png", "tif", "tiff", "webp", "heic", "heif",
                        "psd", "psb", "ai"}) {
    fd.push_back("-e");
    fd.push_back(e);
  }
  // The first positional argument is the pattern. Without this match-everything pattern, fd would
  // take the root path for it.
  fd.push_back(".");
  fd.push_back(root);
  // The measured time includes starting the process.
  auto theirs = [&] { zuno::core::run_process(fd, 0); };

  ours();  // warm the tree
  theirs();
  double t_fd = median_seconds(runs, theirs);
  double t_ours = median_seconds(runs, ours);
  std::printf("tree: %s (%zu folders, %zu image files), threads %d, median of %d runs\n",
              root.c_str(), dirs, found, threads, runs);
  // A ratio below 1 means our scan was faster; 130 ms against 100 ms gives 1.30, just on the goal.
  std::printf("fdfind            %8.1f ms\n", t_fd * 1000);
  std::printf("zuno scan         %8.1f ms   ratio %.2f (goal <= 1.30)\n", t_ours * 1000,
              t_ours / t_fd);
  zuno::core::exit_process(0);
}
