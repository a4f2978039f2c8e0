// Decrypting a model container: wall time and peak resident memory above the
// process's baseline. The container holds 1 GiB of plaintext by default
// (BENCH_DECRYPT_MIB overrides the size); it is made once, in a temporary
// directory, with the test helper.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "../tests/inference/container_writer.h"
#include "inference/model_container.h"
#include "inference/testing.h"

namespace {

namespace fs = std::filesystem;

long peak_rss_kib() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

struct container_file {
  fs::path dir;
  fs::path path;
  std::uint64_t mib;
  container_file() {
    const char* env = std::getenv("BENCH_DECRYPT_MIB");
    mib = env ? std::strtoull(env, nullptr, 10) : 1024;
    dir = fs::temp_directory_path() / ("scriv-bench-decrypt-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    path = dir / "Yanlan.enc";
    std::string block(1 << 20, 'm');
    block.replace(0, 4, "GGUF");
    std::uint64_t left = mib;
    bool first = true;
    scriv::testing::write_container_stream(path.string(), scriv::testing::TEST_PASSPHRASE,
                                           [&]() -> std::string {
                                             if (left == 0) return "";
                                             --left;
                                             if (!first) return std::string(1 << 20, 'm');
                                             first = false;
                                             return block;
                                           });
  }
  ~container_file() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

void BM_decrypt_container(benchmark::State& state) {
  static container_file file;
  long baseline = peak_rss_kib();
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove(file.dir / "tmp_model.gguf");
    scriv::inference::reset_model_container_for_testing();
    state.ResumeTiming();
    auto plain =
        scriv::inference::_decrypt_model(file.path.string(), scriv::testing::TEST_PASSPHRASE);
    if (!plain) state.SkipWithError("decryption failed");
    benchmark::DoNotOptimize(plain);
  }
  state.counters["plain_MiB"] = static_cast<double>(file.mib);
  state.counters["peak_rss_over_baseline_MiB"] =
      static_cast<double>(peak_rss_kib() - baseline) / 1024.0;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(file.mib)
                          << 20);
}
BENCHMARK(BM_decrypt_container)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
