// Reads at an offset and the block read cache behind them, the same on
// every system: edges of the file, read-ahead and jumps, bytes handed over
// in place with their fill numbers, reads from the system counted, and no
// stale bytes after a file changes.
#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/platform.h"
#include "platform/read_cache.h"
#include "tests/common/testutil.h"

namespace {

using kvtest::TempDir;

std::vector<uint8_t> patternBytes(size_t n, uint32_t seed) {
  std::vector<uint8_t> bytes(n);
  std::mt19937 gen(seed);
  for (auto& b : bytes) b = static_cast<uint8_t>(gen());
  return bytes;
}

// How many bytes a read of `count` at `offset` gets from a file holding `file`.
uint32_t bytesAt(const std::vector<uint8_t>& file, uint32_t offset, uint32_t count) {
  return offset >= file.size() ? 0 : uint32_t(std::min<size_t>(count, file.size() - offset));
}

// Writes `bytes` as the whole of the file at `path`, then sets its last
// write time (and access time) back to what they were: only the file's time
// of change tells that it was written.
void writeKeepingTimes(const std::string& path, const std::vector<uint8_t>& bytes) {
#ifdef _WIN32
  FILETIME created{}, accessed{}, written{};
  {
    HANDLE h = CreateFileA(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    const bool ok = GetFileTime(h, &created, &accessed, &written);
    CloseHandle(h);
    ASSERT_TRUE(ok);
  }
  Sleep(20);  // past the resolution of the system's file times
  kvtest::writeFileBytes(path, bytes);
  HANDLE h = CreateFileA(path.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  const bool ok = SetFileTime(h, nullptr, &accessed, &written);
  CloseHandle(h);
  ASSERT_TRUE(ok);
#else
  struct stat before {};
  ASSERT_EQ(stat(path.c_str(), &before), 0);
  usleep(20 * 1000);  // past the resolution of the system's file times
  kvtest::writeFileBytes(path, bytes);
  const struct timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
#endif
}

TEST(ReadAt, EdgesOfTheFile) {
  TempDir dir;
  std::string name = dir.file("d");
  auto data = patternBytes(3000, 1);
  kvtest::writeFileBytes(name, data);
  kv::PlatformFilePtr file;
  ASSERT_EQ(kv::openFile(name.c_str(), kv::MODE_DATA_FILE, file), 0);
  struct Case {
    uint32_t offset, count, expect_got;
  };
  const Case cases[] = {
      {0, 512, 512}, {2560, 512, 440}, {2999, 10, 1}, {3000, 512, 0}, {5000, 512, 0}, {0xFFFFFF00u, 512, 0},
      {10, 0, 0},    {0, 4000, 3000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "offset " << c.offset << " count " << c.count);
    std::vector<uint8_t> buffer(c.count + 1, 0xEE);
    uint32_t got = 12345;
    ASSERT_EQ(kv::readAt(*file, buffer.data(), c.count, c.offset, got), 0);
    ASSERT_EQ(got, c.expect_got);
    EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + got, data.begin() + (got ? c.offset : 0)));
    EXPECT_EQ(buffer[got], 0xEE);  // nothing written beyond what was read
  }
}

TEST(ReadAt, ReadAheadGivesExactlyWhatPlainReadsGive) {
  TempDir dir;
  std::string name = dir.file("big.dat");
  const size_t size = 700 * 1024 + 77;  // several windows and a ragged end
  auto data = patternBytes(size, 7);
  kvtest::writeFileBytes(name, data);
  kv::PlatformFilePtr file;
  ASSERT_EQ(kv::openFile(name.c_str(), kv::MODE_DATA_FILE, file), 0);

  std::vector<std::pair<uint32_t, uint32_t>> reads;
  for (uint32_t off = 0; off < size + 1024; off += 512) reads.emplace_back(off, 512);  // page walk past the end
  const uint32_t window = 256 * 1024;
  for (uint32_t edge : {window, 2 * window, static_cast<uint32_t>(size)}) {
    reads.emplace_back(edge - 100, 512);  // straddles a window end or the file end
    reads.emplace_back(edge - 512, 512);  // ends exactly there
    reads.emplace_back(edge, 512);
  }
  reads.emplace_back(100, 200 * 1024);  // larger than the window serves
  reads.emplace_back(size - 10, 300 * 1024);
  std::mt19937 gen(3);
  for (int i = 0; i < 2000; ++i) {
    reads.emplace_back(gen() % (size + 4096), 1 + gen() % 70000);  // jumping back and forth
  }
  // Every other read takes the bytes where they lie instead of a copy.
  bool view = false;
  for (auto [offset, count] : reads) {
    std::vector<uint8_t> ours(count);
    uint32_t got = 0;
    const uint8_t* bytes = ours.data();
    view = !view;
    if (view) {
      ASSERT_EQ(kv::readAtView(*file, ours.data(), count, offset, got, bytes), 0);
    } else {
      ASSERT_EQ(kv::readAt(*file, ours.data(), count, offset, got), 0);
    }
    ASSERT_EQ(got, bytesAt(data, offset, count)) << "offset " << offset << " count " << count;
    ASSERT_EQ(0, std::memcmp(bytes, data.data() + (got ? offset : 0), got)) << "offset " << offset;
  }
}

// Pages read in order come from few system reads, and a second pass over a
// file that fits the cache from none, each page from the same cache fill
// as the first time; a file opened for writing is read directly, every
// time, from no fill.
TEST(ReadAt, PagesComeFromTheCacheAndASecondPassReadsNothing) {
  TempDir dir;
  kv::ReadCache cache;  // of this test alone: what it counts is what the test read
  std::string name = dir.file("w.dat");
  const std::vector<uint8_t> bytes = patternBytes(600 * 1024, 9);
  kvtest::writeFileBytes(name, bytes);
  kv::PlatformFilePtr file;
  ASSERT_EQ(kv::openFile(name.c_str(), kv::MODE_DATA_FILE, file, &cache), 0);
  uint8_t page[512];
  uint32_t got = 0;
  std::vector<uint64_t> fills;
  for (int pass = 0; pass < 2; ++pass) {
    for (uint32_t off = 0; off < bytes.size(); off += 512) {
      const uint8_t* data = nullptr;
      uint64_t fill = 0;
      ASSERT_EQ(kv::readAtView(*file, page, 512, off, got, data, &fill), 0);
      ASSERT_EQ(got, 512u);
      ASSERT_EQ(0, std::memcmp(data, bytes.data() + off, 512)) << "offset " << off;
      EXPECT_NE(data, page);  // taken from the cache, not copied
      EXPECT_NE(fill, 0u);
      if (pass == 0) {
        fills.push_back(fill);
      } else {
        EXPECT_EQ(fill, fills[off / 512]) << "offset " << off;
      }
    }
    EXPECT_LE(file->system_reads, 3u) << "pass " << pass;  // 600 KiB in runs of 256 KiB or more
  }

  file.reset();  // it lets others only read
  kv::PlatformFilePtr rw;
  ASSERT_EQ(kv::openFile(name.c_str(), kv::OPEN_READ_WRITE | kv::SHARE_ALL, rw, &cache), 0);
  for (uint32_t off = 0; off < 4 * 512; off += 512) {
    const uint8_t* data = nullptr;
    uint64_t fill = 1;
    ASSERT_EQ(kv::readAtView(*rw, page, 512, off, got, data, &fill), 0);
    EXPECT_EQ(data, page);
    EXPECT_EQ(fill, 0u);
    EXPECT_EQ(0, std::memcmp(page, bytes.data() + off, 512));
  }
  EXPECT_EQ(rw->system_reads, 4u);
}

// Two walks through one file in turn (index leaves and the records they
// name) and jumps elsewhere: each place is read from the system once, a
// jump reads one block, and every read gives the file's own bytes.
TEST(ReadAt, InterleavedWalksAndJumpsReadEachPlaceOnce) {
  TempDir dir;
  kv::ReadCache cache;  // of this test alone: what it counts is what the test read
  std::string name = dir.file("w.dat");
  const std::vector<uint8_t> bytes = patternBytes(2048 * 1024, 5);
  kvtest::writeFileBytes(name, bytes);
  kv::PlatformFilePtr file;
  ASSERT_EQ(kv::openFile(name.c_str(), kv::MODE_DATA_FILE, file, &cache), 0);
  uint8_t page[512];
  uint32_t got = 0;
  auto read = [&](uint32_t offset, uint32_t count = 512) {
    std::vector<uint8_t> buffer(count);
    ASSERT_EQ(kv::readAt(*file, buffer.data(), count, offset, got), 0);
    const uint32_t expect = uint32_t(std::min<size_t>(count, bytes.size() - std::min<size_t>(offset, bytes.size())));
    ASSERT_EQ(got, expect) << "offset " << offset;
    ASSERT_EQ(0, std::memcmp(buffer.data(), bytes.data() + offset, got)) << "offset " << offset;
  };
  const uint32_t distant = 1024 * 1024;
  read(0);  // the first read fills a run of blocks
  read(distant);  // a jump: one block
  EXPECT_EQ(file->system_reads, 2u);
  for (uint32_t k = 1; k < 64; ++k) {  // in turn, each from what was read
    read(k * 512);
    read(distant + (k % 64) * 512);
  }
  EXPECT_EQ(file->system_reads, 2u);
  read(distant + 32 * 1024);  // going on after the jump's block reads a run
  EXPECT_EQ(file->system_reads, 3u);
  read(distant + 200 * 1024);
  EXPECT_EQ(file->system_reads, 3u);
  read(32 * 1024 - 100, 600);  // across two blocks, both cached
  EXPECT_EQ(file->system_reads, 3u);
  read(2048 * 1024 - 512);  // the last page, and past the end
  read(2048 * 1024 - 100, 512);
  read(2048 * 1024);
  (void)page;
}

// A file that grows after its end was read gives its new bytes; a file
// written anew under the same name and opened again gives its new bytes.
TEST(ReadAt, NoStaleBytesAfterGrowthOrAnotherOpen) {
  TempDir dir;
  kv::ReadCache cache;  // of this test alone: what it counts is what the test read
  std::string name = dir.file("g.dat");
  std::vector<uint8_t> bytes = patternBytes(1000, 3);
  kvtest::writeFileBytes(name, bytes);
  kv::PlatformFilePtr file;
  // Read only, and shared with writers so that it can be written while open.
  ASSERT_EQ(kv::openFile(name.c_str(), kv::OPEN_READ | kv::SHARE_ALL, file, &cache), 0);
  uint8_t page[512];
  uint32_t got = 0;
  const uint8_t* data = nullptr;
  uint64_t first_fill = 0, fill = 0;
  ASSERT_EQ(kv::readAtView(*file, page, 512, 0, got, data, &first_fill), 0);
  ASSERT_EQ(kv::readAt(*file, page, 512, 512, got), 0);
  EXPECT_EQ(got, 488u);
  ASSERT_EQ(kv::readAt(*file, page, 512, 1024, got), 0);
  EXPECT_EQ(got, 0u);
  bytes = patternBytes(3000, 4);
  kvtest::writeFileBytes(name, bytes);  // the same file, rewritten longer
  ASSERT_EQ(kv::readAt(*file, page, 512, 1024, got), 0);
  ASSERT_EQ(got, 512u);
  EXPECT_EQ(0, std::memcmp(page, bytes.data() + 1024, 512));
  // The block read again holds new bytes: they come from another fill.
  ASSERT_EQ(kv::readAtView(*file, page, 512, 0, got, data, &fill), 0);
  EXPECT_EQ(0, std::memcmp(data, bytes.data(), 512));
  EXPECT_NE(fill, 0u);
  EXPECT_NE(fill, first_fill);
  file.reset();

  kvtest::writeFileBytes(name, patternBytes(3000, 8));
  const std::vector<uint8_t> now = patternBytes(3000, 8);
  ASSERT_EQ(kv::openFile(name.c_str(), kv::MODE_DATA_FILE, file, &cache), 0);
  ASSERT_EQ(kv::readAt(*file, page, 512, 0, got), 0);
  ASSERT_EQ(got, 512u);
  EXPECT_EQ(0, std::memcmp(page, now.data(), 512));
  file.reset();

  // Opened again unchanged, it is read from what the last open read.
  ASSERT_EQ(kv::openFile(name.c_str(), kv::MODE_DATA_FILE, file, &cache), 0);
  ASSERT_EQ(kv::readAt(*file, page, 512, 0, got), 0);
  EXPECT_EQ(file->system_reads, 0u);
  EXPECT_EQ(0, std::memcmp(page, now.data(), 512));
  file.reset();

  // Written anew with as many bytes, and with its times set back to those
  // it had, it is read again: its change time moved.
  const std::vector<uint8_t> other = patternBytes(3000, 11);
  ASSERT_NO_FATAL_FAILURE(writeKeepingTimes(name, other));
  ASSERT_EQ(kv::openFile(name.c_str(), kv::MODE_DATA_FILE, file, &cache), 0);
  ASSERT_EQ(kv::readAt(*file, page, 512, 0, got), 0);
  EXPECT_EQ(file->system_reads, 1u);
  EXPECT_EQ(0, std::memcmp(page, other.data(), 512));
}

// Each cache keeps the blocks read through it: a file opened again through
// the same cache reads nothing from the system, through another it reads
// its bytes anew. Whether reads are handed over in place is each cache's
// own, and never for a file opened for writing, which reads directly.
TEST(ReadAt, EachCacheKeepsItsOwnBlocksAndSetting) {
  TempDir dir;
  std::string name = dir.file("c.dat");
  const std::vector<uint8_t> bytes = patternBytes(64 * 1024, 13);
  kvtest::writeFileBytes(name, bytes);
  kv::ReadCache first, second;
  uint8_t page[512];
  uint32_t got = 0;
  const auto readFirstPage = [&](kv::ReadCache& cache) {
    kv::PlatformFilePtr file;
    EXPECT_EQ(kv::openFile(name.c_str(), kv::MODE_DATA_FILE, file, &cache), 0);
    if (!file) return uint64_t(~0u);
    EXPECT_EQ(kv::readAt(*file, page, 512, 0, got), 0);
    EXPECT_EQ(got, 512u);
    EXPECT_EQ(0, std::memcmp(page, bytes.data(), 512));
    return file->system_reads;
  };
  EXPECT_EQ(readFirstPage(first), 1u);
  EXPECT_EQ(readFirstPage(first), 0u);
  EXPECT_EQ(readFirstPage(second), 1u);
  EXPECT_EQ(readFirstPage(second), 0u);

  second.in_place_reads = false;
  kv::PlatformFilePtr through_first, through_second, writable;
  ASSERT_EQ(kv::openFile(name.c_str(), kv::MODE_DATA_FILE, through_first, &first), 0);
  ASSERT_EQ(kv::openFile(name.c_str(), kv::MODE_DATA_FILE, through_second, &second), 0);
  EXPECT_EQ(kv::inPlaceReadSize(*through_first), uint32_t(kv::ReadCache::LARGEST_CACHED_READ));
  EXPECT_EQ(kv::inPlaceReadSize(*through_second), 0u);
  through_first.reset();  // they let others only read
  through_second.reset();
  ASSERT_EQ(kv::openFile(name.c_str(), kv::OPEN_READ_WRITE | kv::SHARE_ALL, writable, &first), 0);
  EXPECT_EQ(writable->read_cache, nullptr);
  EXPECT_EQ(kv::inPlaceReadSize(*writable), 0u);
}

}  // namespace
