// Cost of one runtime-log record and of reading the log tail, beside a bare append of the same
// bytes as the reference.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "core/json.hpp"
#include "settings/data_dir.hpp"
#include "settings/runtime_log.hpp"

namespace {
namespace fs = std::filesystem;
using zuno::core::Json;

// The static initialiser runs once, on the first call, and also redirects the data directory. Each
// benchmark therefore calls this before it touches a log path.
fs::path bench_dir() {
  static const fs::path dir = [] {
    // mkdtemp replaces the six X characters in place, so it needs a writable buffer.
    std::string pattern = (fs::temp_directory_path() / "zuno-log-bench-XXXXXX").string();
    fs::path made = ::mkdtemp(pattern.data());
    zuno::settings::set_data_dir_for_tests(made / "data");
    return made;
  }();
  return dir;
}

// Built once and then shared, so the timed loops do not pay for building the fields.
const Json& sample_fields() {
  static const Json fields = {{"mode", "full"},
                              {"source", "auto"},
                              {"roots", Json::array({"/srv/素材库/2024", "/srv/素材库/2025"})},
                              {"client", "10.0.0.12"},
                              {"indexed", 1234}};
  return fields;
}

void BM_write_runtime_log(benchmark::State& state) {
  // Called ahead of the loop to keep the creation of the directory out of the timing.
  bench_dir();
  for (auto _ : state)
    zuno::settings::write_runtime_log("info", "index_finished", "索引完成", sample_fields());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_write_runtime_log);

// Reference: open, append and close the same serialised record with no record building.
void BM_reference_bare_append(benchmark::State& state) {
  fs::path path = bench_dir() / "reference.jsonl";
  // Serialised before the loop; only the file calls are measured.
  std::string line = zuno::core::json_compact(zuno::settings::build_runtime_log_record(
                         "info", "index_finished", "索引完成", sample_fields())) +
                     "\n";
  for (auto _ : state) {
    // O_CREAT is needed on every pass, because the size check below may have removed the file.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    benchmark::DoNotOptimize(::write(fd, line.data(), line.size()));
    ::close(fd);
    // Keeps the file bounded over many iterations. The size query is part of the measured time.
    if (fs::file_size(path) > zuno::settings::RUNTIME_LOG_MAX_BYTES) fs::remove(path);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_reference_bare_append);

// The tail request on a log just below the rotation size.
void BM_read_runtime_logs_full_file(benchmark::State& state) {
  bench_dir();
  fs::path log = zuno::settings::runtime_log_path();
  // Drops the records of earlier benchmarks; a missing file is no error for fs::remove.
  fs::remove(log);
  // The existence test comes first because file_size throws on a missing file. Filling stops
  // within 4096 bytes of the limit, so the last write stays below it as long as a record is
  // shorter than that.
  while (!fs::exists(log) || fs::file_size(log) < zuno::settings::RUNTIME_LOG_MAX_BYTES - 4096)
    zuno::settings::write_runtime_log("info", "index_finished", "索引完成", sample_fields());
  for (auto _ : state) benchmark::DoNotOptimize(zuno::settings::read_runtime_logs(80));
  // Counts the whole file for each request, although only 80 records are asked for.
  state.SetBytesProcessed(state.iterations() * static_cast<long long>(fs::file_size(log)));
}
BENCHMARK(BM_read_runtime_logs_full_file)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The error_code overload keeps a failed removal from throwing. If a filter ran no benchmark,
  // bench_dir() first creates the directory here.
  std::error_code ec;
  fs::remove_all(bench_dir(), ec);
  return 0;
}
