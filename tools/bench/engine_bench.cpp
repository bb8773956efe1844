// Speed of the engine's read side over a data file of 256 MiB made with the
// data file writer, warm in the operating system's page cache:
//   - plain reading: `cat FILE > /dev/null`, and a read() loop of 64 KiB;
//   - the page check (every page read through the cache, checksum, pairing
//     and slot area checked);
//   - the record walk (nextRecord, then readRecordAlloc of each record).
// Compare the bytes_per_second of the engine's runs with plain reading.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "platform/platform.h"
#include "tools/writer/writer.h"

namespace {

constexpr uint64_t FILE_BYTES = 256ull << 20;

std::string g_dir;
std::string g_path;
// The benchmark's engine, started in main.
kv::Engine g_engine;
uint64_t g_size = 0;

// Record pages holding a mix of short records of several sizes and, every
// so often, a long record over three pages.
void makeFile() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/kvbench.XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) std::abort();
  g_dir = buf.data();
  g_path = g_dir + "/kc001y10.dat";

  kvw::DataFileBuilder builder(512);
  std::vector<uint8_t> data(1200);
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 7);
  const size_t sizes[] = {12, 44, 60, 92, 28, 140};
  uint64_t n = 0;
  while (uint64_t(builder.pageCount()) * 512 < FILE_BYTES) {
    if (n % 400 == 399) {
      builder.addRecord(0x0107, std::span<const uint8_t>(data.data(), 1200));
    } else {
      builder.addRecord(0x0105, std::span<const uint8_t>(data.data(), sizes[n % 6]));
    }
    ++n;
  }
  auto bytes = builder.finish();
  g_size = bytes.size();
  kvw::writeFile(g_path, bytes);
  // Warm the operating system's cache.
  std::string cmd = "cat '" + g_path + "' > /dev/null";
  if (std::system(cmd.c_str()) != 0) std::abort();
}

void BM_Cat(benchmark::State& state) {
  const std::string cmd = "cat '" + g_path + "' > /dev/null";
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("cat failed");
  }
  state.SetBytesProcessed(int64_t(state.iterations() * g_size));
}

void BM_ReadLoop(benchmark::State& state) {
  std::vector<char> buffer(64 << 10);
  for (auto _ : state) {
    int fd = open(g_path.c_str(), O_RDONLY);
    ssize_t got;
    uint64_t total = 0;
    while ((got = read(fd, buffer.data(), buffer.size())) > 0) total += uint64_t(got);
    close(fd);
    benchmark::DoNotOptimize(total);
  }
  state.SetBytesProcessed(int64_t(state.iterations() * g_size));
}

// Counts the pages read; any other event is a fault of the made file.
int countPages(unsigned code, const kv::PageEventRecord& record, void* context) {
  if (code == kv::PAGE_EVENT_READ) {
    ++*static_cast<uint64_t*>(context);
    return 0;
  }
  std::fprintf(stderr, "page check event %u on page %u\n", code, record.page_number);
  return 1;
}

void BM_CheckPages(benchmark::State& state) {
  kv::DataFilePtr file;
  if (kv::openDataFile(g_engine, g_path.c_str(), kv::MODE_DATA_FILE, file) != 0) {
    state.SkipWithError("open failed");
    return;
  }
  for (auto _ : state) {
    uint64_t pages = 0;
    if (kv::checkPages(*file, countPages, &pages) != 0) state.SkipWithError("page check found a fault");
    if (pages * 512 != g_size) state.SkipWithError("not every page was checked");
  }
  kv::closeDataFile(file);
  state.SetBytesProcessed(int64_t(state.iterations() * g_size));
}

void BM_RecordWalk(benchmark::State& state) {
  kv::DataFilePtr file;
  if (kv::openDataFile(g_engine, g_path.c_str(), kv::MODE_DATA_FILE, file) != 0) {
    state.SkipWithError("open failed");
    return;
  }
  std::vector<uint8_t> data;
  uint64_t records = 0;
  for (auto _ : state) {
    uint32_t id = 0;
    records = 0;
    int rc;
    while ((rc = kv::nextRecord(*file, id, nullptr, 0, nullptr, nullptr)) == 0) {
      if (kv::readRecordAlloc(*file, id, data, nullptr, nullptr) != 0) {
        state.SkipWithError("record unreadable");
        break;
      }
      ++records;
    }
    if (rc < 0) state.SkipWithError("walk failed");
  }
  kv::closeDataFile(file);
  state.counters["records"] = double(records);
  state.SetBytesProcessed(int64_t(state.iterations() * g_size));
}

BENCHMARK(BM_Cat)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_ReadLoop)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_CheckPages)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_RecordWalk)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
  kv::platformInit();
  if (kv::engineInit(g_engine) != 0) return 1;
  benchmark::Initialize(&argc, argv);
  makeFile();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  std::filesystem::remove_all(g_dir, ec);
  return 0;
}
