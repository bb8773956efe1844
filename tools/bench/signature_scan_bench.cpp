// Speed of the signature scan on a large file held in the page cache,
// beside plain reading of the same file in large blocks (what `cat FILE >
// /dev/null` does), so the two can be compared.
//
// BM_SignatureScan is the scan as the program runs it (the widest vectors
// the processor has); BM_SignatureScanVectors/width:N the same with the
// search forced to vectors of N bytes (0: one sample at a time).
//
// The file (256 MiB by default, KV_BENCH_MIB to change) is written to
// KV_BENCH_DIR (default /tmp) and removed at the end. Two contents:
//   random   pseudo-random bytes: a 0x0C about every 256 bytes, the
//            scan's busiest case short of real signatures;
//   datafile copies of a small data file made by the writer: mostly blanks
//            and zeros, as real data files are.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "checks/scans.h"
#include "core/output.h"
#include "core/run_state.h"
#include "engine/engine_state.h"
#include "platform/platform.h"
#include "tools/writer/records_writer.h"
#include "tools/writer/writer.h"

namespace {

// The signature scan reads the file itself: the engine is only named.
kv::Engine bench_engine;

size_t fileBytes() {
  const char* mib = std::getenv("KV_BENCH_MIB");
  const size_t n = mib != nullptr ? std::strtoul(mib, nullptr, 10) : 0;
  return (n != 0 ? n : 256) << 20;
}

std::string benchPath(const char* what) {
  const char* dir = std::getenv("KV_BENCH_DIR");
  return std::string(dir != nullptr ? dir : "/tmp") + "/kvbench_" + what + "_" + std::to_string(getpid()) +
         ".dat";
}

void writeBenchFile(const std::string& path, bool random) {
  const size_t total = fileBytes();
  std::vector<uint8_t> chunk(1 << 20);
  std::vector<uint8_t> page_source;
  if (!random) page_source = kvw::companyFile(kvw::companyRecord("Benchmark Company Ltd"));
  std::mt19937_64 generator(12345);
  FILE* out = std::fopen(path.c_str(), "wb");
  if (out == nullptr) {
    std::perror(path.c_str());
    std::exit(1);
  }
  for (size_t done = 0; done < total; done += chunk.size()) {
    if (random) {
      for (size_t i = 0; i < chunk.size(); i += 8) {
        const uint64_t value = generator();
        for (size_t b = 0; b < 8; ++b) chunk[i + b] = uint8_t(value >> (8 * b));
      }
    } else {
      for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = page_source[(done + i) % page_source.size()];
    }
    std::fwrite(chunk.data(), 1, chunk.size(), out);
  }
  std::fclose(out);
}

// Reads the whole file in blocks of `block` bytes: 128 KiB as cat does, or
// 61440 as the scan's largest buffer does (the scan's floor).
size_t readWhole(const std::string& path, size_t block = 128 * 1024) {
  const int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return 0;
  std::vector<uint8_t> buffer(block);
  size_t total = 0;
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n <= 0) break;
    total += size_t(n);
    benchmark::DoNotOptimize(buffer.data());
  }
  ::close(fd);
  return total;
}

class ScanFixture {
 public:
  explicit ScanFixture(bool random) : path_(benchPath(random ? "random" : "datafile")) {
    kv::platformInit();
    run.output.openChannels(nullptr, nullptr, nullptr);
    run.options.check_signature = true;
    writeBenchFile(path_, random);
    readWhole(path_);  // into the page cache
  }
  ~ScanFixture() { std::remove(path_.c_str()); }
  const std::string& path() const { return path_; }

  // The run the scans report into.
  kv::RunState run;

 private:
  std::string path_;
};

ScanFixture& fixture(bool random) {
  static ScanFixture random_file(true);
  static ScanFixture data_file(false);
  return random ? random_file : data_file;
}

void BM_SignatureScan(benchmark::State& state) {
  ScanFixture& file = fixture(state.range(0) != 0);
  kv::RunState& run = file.run;
  run.current_file_label = file.path();
  for (auto _ : state) {
    run.total_errors = 0;
    kv::FileCheck check(run, bench_engine, file.path());
    benchmark::DoNotOptimize(kv::signatureScan(check));
    if (run.total_errors != 0) state.SkipWithError("unexpected signature in the bench file");
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(fileBytes()));
}

void BM_SignatureScanVectors(benchmark::State& state) {
  ScanFixture& file = fixture(state.range(0) != 0);
  kv::RunState& run = file.run;
  const unsigned width = unsigned(state.range(1));
  if (!kv::hasSignatureVectorWidth(width)) {
    state.SkipWithError("no such vectors on this processor");
    return;
  }
  run.current_file_label = file.path();
  for (auto _ : state) {
    run.total_errors = 0;
    kv::FileCheck check(run, bench_engine, file.path());
    check.signature_vector_width = width;
    benchmark::DoNotOptimize(kv::signatureScan(check));
    if (run.total_errors != 0) state.SkipWithError("unexpected signature in the bench file");
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(fileBytes()));
}

void BM_PlainRead(benchmark::State& state) {
  const ScanFixture& file = fixture(state.range(0) != 0);
  for (auto _ : state) benchmark::DoNotOptimize(readWhole(file.path(), size_t(state.range(1))));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(fileBytes()));
}

BENCHMARK(BM_SignatureScan)->ArgName("random")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SignatureScanVectors)
    ->ArgNames({"random", "width"})
    ->ArgsProduct({{1, 0}, {0, 16, 32, 64}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_PlainRead)
    ->ArgNames({"random", "block"})
    ->ArgsProduct({{1, 0}, {128 * 1024, 61440}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
