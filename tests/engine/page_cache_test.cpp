// Opening data files and the page cache.

#include <algorithm>
#include <filesystem>
#include <functional>
#include <random>
#include <utility>

#include "engine/format.h"
#include "tests/engine/engine_fixture.h"

namespace kvtest {
namespace {

using Mutation = std::function<void(std::vector<uint8_t>&)>;

struct HeaderCase {
  const char* name;
  Mutation damage;
  std::vector<int> codes;  // engine errors raised, in order
};

class OpenTest : public EngineTest {};

TEST_F(OpenTest, FilesThatAreNotDataFilesRaiseErrorOneWithThePath) {
  const HeaderCase cases[] = {
      {"13 bytes", [](auto& f) { kvw::truncateFile(f, 13); }, {1}},
      {"magic in the other byte order", [](auto& f) { kvw::setMagic(f, 512, "FPBD"); }, {1}},
      {"version 0", [](auto& f) { kvw::setVersion(f, 512, 0); }, {1}},
      {"version 2", [](auto& f) { kvw::setVersion(f, 512, 2); }, {1}},
      {"page size 63", [](auto& f) { kvw::setHeaderPageSize(f, 512, 63); }, {1}},
      {"page size 2049", [](auto& f) { kvw::setHeaderPageSize(f, 512, 2049); }, {1}},
      {"page 1 fails its checksum", [](auto& f) { kvw::breakChecksum(f, 512, 1); }, {7, 1}},
      {"page 1 incomplete", [](auto& f) { kvw::truncateFile(f, 300); }, {5, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    errors().clear();
    auto bytes = plainFile(2);
    c.damage(bytes);
    const std::string path = writeData(bytes);
    kv::DataFilePtr file;
    EXPECT_EQ(kv::openDataFile(engine(), path.c_str(), kv::MODE_DATA_FILE, file), -1);
    EXPECT_FALSE(file);
    EXPECT_EQ(errorCodes(), c.codes);
    ASSERT_FALSE(errors().empty());
    EXPECT_EQ(errors().back().path, path);
    if (c.codes.front() == 7) {
      EXPECT_EQ(errors().front().page, 1u);
    }
  }
}

TEST_F(OpenTest, MissingFileAnswersOneAndADirectoryMinusOneWithoutErrors) {
  kv::DataFilePtr file;
  EXPECT_EQ(kv::openDataFile(engine(), dir.file("nothing.dat").c_str(), kv::MODE_DATA_FILE, file), 1);
  ASSERT_TRUE(std::filesystem::create_directory(dir.file("sub.dat")));
  EXPECT_EQ(kv::openDataFile(engine(), dir.file("sub.dat").c_str(), kv::MODE_DATA_FILE, file), -1);
  EXPECT_TRUE(errors().empty());
}

std::vector<unsigned> g_platform_ops;
int countingHook(unsigned op, const kv::PlatformErrorArgs&) {
  g_platform_ops.push_back(op);
  return -1;
}

TEST_F(OpenTest, OnlyFailuresOfExistingFilesReachTheProgramsPlatformHook) {
  kv::PlatformErrorHook previous = nullptr;
  kv::setPlatformErrorHook(countingHook, &previous);
  g_platform_ops.clear();
  kv::DataFilePtr file;
  // The failed open of a missing file is answered by the open hook; only
  // its existence test is passed on.
  EXPECT_EQ(kv::openDataFile(engine(), dir.file("nothing.dat").c_str(), kv::MODE_DATA_FILE, file), 1);
  EXPECT_EQ(std::count(g_platform_ops.begin(), g_platform_ops.end(), kv::OP_OPEN_FILE), 0);
  g_platform_ops.clear();
  ASSERT_TRUE(std::filesystem::create_directory(dir.file("sub.dat")));
  EXPECT_EQ(kv::openDataFile(engine(), dir.file("sub.dat").c_str(), kv::MODE_DATA_FILE, file), -1);
  EXPECT_EQ(g_platform_ops, std::vector<unsigned>{kv::OP_OPEN_FILE});
  kv::setPlatformErrorHook(previous, nullptr);
}

TEST_F(OpenTest, GoodFilesOpenAtBothPageSizes) {
  for (uint32_t page_size : {512u, 2048u, 64u}) {
    SCOPED_TRACE(page_size);
    kvw::DataFileBuilder builder(page_size);
    builder.addRecord(0x0101, std::vector<uint8_t>(10, 1));
    auto file = openBytes(builder.finish());
    ASSERT_TRUE(file);
    uint32_t size = 0, count = 0;
    EXPECT_EQ(kv::getFileInfo(*file, &size, &count), 0);
    EXPECT_EQ(size, page_size);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(kv::closeDataFile(file), 0);
    EXPECT_FALSE(file);
  }
  EXPECT_TRUE(errors().empty());
}

class CacheTest : public EngineTest {};

TEST_F(CacheTest, IncompleteLastPageIsAReadFailureAndNotCounted) {
  auto bytes = plainFile(1);  // two pages
  kvw::appendPartialPage(bytes, 256);
  auto file = openBytes(bytes);
  ASSERT_TRUE(file);
  uint32_t count = 0;
  ASSERT_EQ(kv::getFileInfo(*file, nullptr, &count), 0);
  EXPECT_EQ(count, 2u);
  kv::PageRef page;
  EXPECT_EQ(kv::getPage(*file, 2, page), 0);
  EXPECT_EQ(kv::getPage(*file, 3, page), -1);
  ASSERT_EQ(errorCodes(), std::vector<int>{5});
  EXPECT_EQ(errors()[0].file, file.get());
  errors().clear();
  EXPECT_EQ(kv::getPage(*file, 4, page), 1);
  EXPECT_EQ(kv::getPage(*file, 8, page), 1);
  EXPECT_TRUE(errors().empty());
}

TEST_F(CacheTest, PageZeroNamesNoPage) {
  auto file = openBytes(plainFile(1));
  kv::PageRef page;
  EXPECT_EQ(kv::getPage(*file, 0, page), -1);
  EXPECT_EQ(errorCodes(), std::vector<int>{5});
}

TEST_F(CacheTest, PageBeyondTheEndAnswersOneSilently) {
  auto file = openBytes(plainFile(2));  // three pages
  kv::PageRef page;
  EXPECT_EQ(kv::getPage(*file, 4, page), 1);
  EXPECT_EQ(kv::getPage(*file, 8, page), 1);
  EXPECT_EQ(kv::getPage(*file, 0xFFFFFFFF, page), 1);
  EXPECT_TRUE(errors().empty());
}

TEST_F(CacheTest, PagesAreReadOnceAndTheLeastRecentlyUsedLeavesFirst) {
  auto file = openBytes(plainFile(14));
  kv::PageRef page;
  // Page 1 was read by the open. Fill the cache with pages 1 to 10.
  for (uint32_t n = 1; n <= 10; ++n) ASSERT_EQ(kv::getPage(*file, n, page), 0);
  uint64_t reads = kv::pageReadsFromFile(engine());
  ASSERT_EQ(kv::getPage(*file, 10, page), 0);
  ASSERT_EQ(kv::getPage(*file, 10, page), 0);
  EXPECT_EQ(kv::pageReadsFromFile(engine()), reads) << "a cached page is read again";
  EXPECT_EQ(page.size(), 512u);
  EXPECT_EQ(page[2], 10u) << "page 10 links to itself";

  // Use page 1 again: page 2 is now the least recently used and goes first.
  ASSERT_EQ(kv::getPage(*file, 1, page), 0);
  ASSERT_EQ(kv::getPage(*file, 11, page), 0);
  EXPECT_EQ(kv::pageReadsFromFile(engine()), reads + 1);
  ASSERT_EQ(kv::getPage(*file, 1, page), 0);
  EXPECT_EQ(kv::pageReadsFromFile(engine()), reads + 1);
  ASSERT_EQ(kv::getPage(*file, 2, page), 0);
  EXPECT_EQ(kv::pageReadsFromFile(engine()), reads + 2) << "page 2 should have left the cache";
  EXPECT_EQ(page[2], 2u);
  EXPECT_TRUE(errors().empty());
}

TEST_F(CacheTest, PinnedPagesStayAndAllPinnedRaisesErrorThree) {
  auto file = openBytes(plainFile(14));
  kv::PageRef first;
  ASSERT_EQ(kv::getPage(*file, 1, first), 0);
  kv::pinPage(engine(), first);
  kv::PageRef page;
  for (uint32_t n = 2; n <= 13; ++n) ASSERT_EQ(kv::getPage(*file, n, page), 0);
  uint64_t reads = kv::pageReadsFromFile(engine());
  ASSERT_EQ(kv::getPage(*file, 1, page), 0);
  EXPECT_EQ(kv::pageReadsFromFile(engine()), reads) << "a pinned page left the cache";
  EXPECT_EQ(page.data(), first.data());
  kv::unpinPage(engine(), first);
  kv::unpinPage(engine(), first);  // below zero is ignored

  // Pin ten pages: an eleventh cannot be read.
  for (uint32_t n = 1; n <= 10; ++n) {
    ASSERT_EQ(kv::getPage(*file, n, page), 0);
    kv::pinPage(engine(), page);
  }
  EXPECT_EQ(kv::getPage(*file, 11, page), -1);
  EXPECT_EQ(errorCodes(), std::vector<int>{3});

  // The error emptied the cache: nothing stays pinned, pages are read anew.
  reads = kv::pageReadsFromFile(engine());
  for (uint32_t n = 1; n <= 12; ++n) ASSERT_EQ(kv::getPage(*file, n, page), 0);
  EXPECT_EQ(kv::pageReadsFromFile(engine()), reads + 12);
  EXPECT_EQ(kv::setupPageCache(engine(), 10), 0);
}

TEST_F(CacheTest, AfterAnErrorCachedPagesAreReadAgain) {
  auto bytes = plainFile(4);
  kvw::breakChecksum(bytes, 512, 4);
  auto file = openBytes(bytes);
  kv::PageRef page;
  ASSERT_EQ(kv::getPage(*file, 2, page), 0);
  uint64_t reads = kv::pageReadsFromFile(engine());
  EXPECT_EQ(kv::getPage(*file, 4, page), -1);
  ASSERT_EQ(errorCodes(), std::vector<int>{7});
  EXPECT_EQ(errors()[0].page, 4u);
  EXPECT_EQ(errors()[0].file, file.get());
  ASSERT_EQ(kv::getPage(*file, 2, page), 0);
  EXPECT_EQ(kv::pageReadsFromFile(engine()), reads + 2);
  EXPECT_EQ(page[2], 2u);
}

TEST_F(CacheTest, WithoutAHookErrorsAreSilentAndStillFail) {
  auto bytes = plainFile(2);
  kvw::breakChecksum(bytes, 512, 3);
  auto file = openBytes(bytes);
  kv::setEngineErrorHook(engine(), nullptr, nullptr);
  kv::PageRef page;
  EXPECT_EQ(kv::getPage(*file, 3, page), -1);
  EXPECT_EQ(kv::getPage(*file, 2, page), 0);
}

TEST_F(CacheTest, TwoFilesKeepTheirOwnPages) {
  auto a = openBytes(plainFile(3), "a.dat");
  auto b = openBytes(plainFile(5), "b.dat");
  kv::PageRef pa, pb;
  ASSERT_EQ(kv::getPage(*a, 2, pa), 0);
  ASSERT_EQ(kv::getPage(*b, 2, pb), 0);
  EXPECT_NE(pa.data(), pb.data());
  EXPECT_EQ(kv::closeDataFile(a), 0);
  uint64_t reads = kv::pageReadsFromFile(engine());
  ASSERT_EQ(kv::getPage(*b, 2, pb), 0);
  EXPECT_EQ(kv::pageReadsFromFile(engine()), reads);
  // A file closed while one of its pages is pinned: the page stays valid
  // until unpinned but is never found for another file.
  auto c = openBytes(plainFile(3), "c.dat");
  kv::PageRef pc;
  ASSERT_EQ(kv::getPage(*c, 3, pc), 0);
  kv::pinPage(engine(), pc);
  EXPECT_EQ(kv::closeDataFile(c), 0);
  EXPECT_EQ(pc[2], 3u);
  kv::unpinPage(engine(), pc);
  EXPECT_TRUE(errors().empty());
}

// Pages whose numbers differ by multiples of 64, of two files, asked for in
// a long random order: each is read from its file exactly when a cache of
// ten buffers, least recently used leaving first, would not hold it.
TEST_F(CacheTest, HitsAndMissesFollowTheLeastRecentlyUsedOrderForLookAlikePages) {
  auto a = openBytes(plainFile(260), "a.dat");
  auto b = openBytes(plainFile(260), "b.dat");
  std::vector<std::pair<const kv::DataFile*, uint32_t>> held = {{b.get(), 1}, {a.get(), 1}};  // newest first
  std::mt19937 rng(3);
  for (int step = 0; step < 3000; ++step) {
    kv::DataFile& file = rng() % 3 == 0 ? *b : *a;
    const uint32_t n = 2 + 64 * uint32_t(rng() % 4) + uint32_t(rng() % 3);  // 2..4, 66..68, ...
    const auto it = std::find(held.begin(), held.end(), std::make_pair<const kv::DataFile*>(&file, n));
    const bool cached = it != held.end();
    if (cached) held.erase(it);
    held.insert(held.begin(), {&file, n});
    if (held.size() > 10) held.pop_back();
    const uint64_t reads = kv::pageReadsFromFile(engine());
    kv::PageRef page;
    ASSERT_EQ(kv::getPage(file, n, page), 0);
    ASSERT_EQ(kv::pageReadsFromFile(engine()), reads + (cached ? 0 : 1)) << "step " << step << " page " << n;
    ASSERT_EQ(page[2], n & 0xFF) << "page " << n << " links to itself";
  }
  EXPECT_TRUE(errors().empty());
}

// Pages read again from the same bytes of the read cache, after a read
// whose CRC was good, give the same pages and the same checksum errors
// whether their CRC is made again or not: pages asked for in a long random
// order through a cache of five buffers, in a file with pages that fail
// their checksum, which fail on every read.
TEST_F(CacheTest, PagesReadAgainGiveTheSameBytesAndErrorsWithOrWithoutTheirCrcMadeAgain) {
  auto bytes = plainFile(259);
  for (uint32_t bad : {7u, 8u, 100u, 260u}) kvw::breakChecksum(bytes, 512, bad);
  auto sequence = [&](bool memo) {
    engine().tuning.good_page_memo = memo;
    EXPECT_EQ(kv::setupPageCache(engine(), 5), 0);
    errors().clear();
    std::string seen;
    auto file = openBytes(bytes);
    std::mt19937 rng(11);
    for (int step = 0; step < 4000; ++step) {
      const uint32_t n = 1 + uint32_t(rng() % 262);  // two past the end
      kv::PageRef page;
      const int status = kv::getPage(*file, n, page);
      seen += std::to_string(n) + ':' + std::to_string(status);
      if (status == 0) seen += '=' + std::to_string(page[2]) + ',' + std::to_string(page[page.size() - 1]);
      seen += ' ';
    }
    for (const auto& e : errors()) seen += "error " + std::to_string(e.code) + '@' + std::to_string(e.page) + ' ';
    EXPECT_EQ(kv::closeDataFile(file), 0);
    return seen;
  };
  const std::string straight = sequence(false);
  EXPECT_EQ(sequence(true), straight);
  EXPECT_NE(straight.find("error 7@260"), std::string::npos);
  engine().tuning.good_page_memo = true;
  EXPECT_EQ(kv::setupPageCache(engine(), 10), 0);
}

// A file written again between two opens is checked again: a page that
// was good at the first open and fails its checksum at the second is found.
TEST_F(CacheTest, APageDamagedBetweenTwoOpensFailsItsChecksum) {
  auto bytes = plainFile(20);
  kv::PageRef page;
  {
    auto file = openBytes(bytes);
    for (uint32_t n = 1; n <= 21; ++n) ASSERT_EQ(kv::getPage(*file, n, page), 0);
    ASSERT_EQ(kv::closeDataFile(file), 0);
  }
  kvw::breakChecksum(bytes, 512, 12);
  auto file = openBytes(bytes);
  for (uint32_t n = 1; n <= 21; ++n) ASSERT_EQ(kv::getPage(*file, n, page), n == 12 ? -1 : 0) << "page " << n;
  ASSERT_EQ(errorCodes(), std::vector<int>{7});
  EXPECT_EQ(errors()[0].page, 12u);
}

// Two engines share nothing: each file reads through the cache of the
// engine that opened it, and its errors go to that engine's hook with that
// engine's context.
TEST_F(CacheTest, EachFileUsesTheEngineThatOpenedIt) {
  auto bytes = plainFile(3);
  kvw::breakChecksum(bytes, 512, 3);
  auto mine = openBytes(bytes, "a.dat");
  kv::Engine other;
  ASSERT_EQ(kv::engineInit(other), 0);
  static std::vector<int> other_errors;
  static std::vector<void*> other_contexts;
  other_errors.clear();
  other_contexts.clear();
  kv::setEngineErrorHook(other, [](int code, const kv::EngineErrorReport& report) {
    other_errors.push_back(code);
    other_contexts.push_back(report.context);
    return 0;
  }, nullptr);
  kv::setEngineErrorContext(other, &other_errors);
  kv::DataFilePtr theirs;
  ASSERT_EQ(kv::openDataFile(other, writeData(bytes, "b.dat").c_str(), kv::MODE_DATA_FILE, theirs), 0);
  EXPECT_EQ(theirs->engine, &other);
  EXPECT_EQ(theirs->file->read_cache, &other.read_cache);
  const uint64_t my_reads = kv::pageReadsFromFile(engine()), their_reads = kv::pageReadsFromFile(other);
  kv::PageRef page;
  ASSERT_EQ(kv::getPage(*theirs, 2, page), 0);
  EXPECT_EQ(kv::getPage(*theirs, 3, page), -1);
  EXPECT_EQ(kv::pageReadsFromFile(other), their_reads + 2);
  EXPECT_EQ(kv::pageReadsFromFile(engine()), my_reads);
  EXPECT_EQ(other_errors, std::vector<int>{7});
  EXPECT_EQ(other_contexts, std::vector<void*>{&other_errors});
  EXPECT_TRUE(errors().empty());
  // The other engine's error emptied its own cache only.
  ASSERT_EQ(kv::getPage(*mine, 1, page), 0);
  EXPECT_EQ(kv::pageReadsFromFile(engine()), my_reads);
  EXPECT_EQ(kv::closeDataFile(theirs), 0);
}

// The memo of good pages takes no memory until a file that uses it is
// opened; a file whose switch is off makes every CRC and notes nothing.
TEST_F(CacheTest, TheGoodPageMemoIsMadeOnlyForAFileThatUsesIt) {
  kv::Engine fresh;
  ASSERT_EQ(kv::engineInit(fresh), 0);
  EXPECT_FALSE(fresh.good_pages.table);
  fresh.tuning.good_page_memo = false;
  kv::DataFilePtr file;
  ASSERT_EQ(kv::openDataFile(fresh, writeData(plainFile(2)).c_str(), kv::MODE_DATA_FILE, file), 0);
  EXPECT_FALSE(file->tuning.good_page_memo);
  EXPECT_FALSE(fresh.good_pages.table);
  EXPECT_EQ(kv::closeDataFile(file), 0);
  fresh.tuning.good_page_memo = true;
  ASSERT_EQ(kv::openDataFile(fresh, writeData(plainFile(2)).c_str(), kv::MODE_DATA_FILE, file), 0);
  EXPECT_TRUE(fresh.good_pages.table);
  EXPECT_EQ(kv::closeDataFile(file), 0);
}

// Closing fails for no file (it names no engine to tell) and for a file
// its engine no longer knows (error 2); a file whose engine ended first is
// closed without one.
TEST_F(CacheTest, ClosingWhatIsNotOpen) {
  kv::DataFilePtr none;
  EXPECT_EQ(kv::closeDataFile(none), -1);
  EXPECT_TRUE(errorCodes().empty());

  auto file = openBytes(plainFile(2), "a.dat");
  ASSERT_TRUE(file);
  kv::DataFile* raw = file.get();
  engine().open_files.erase(std::find(engine().open_files.begin(), engine().open_files.end(), raw));
  EXPECT_EQ(kv::closeDataFile(file), -1);
  EXPECT_EQ(errorCodes(), std::vector<int>{2});
  EXPECT_FALSE(file);

  kv::DataFilePtr orphan;
  {
    kv::Engine gone;
    ASSERT_EQ(kv::engineInit(gone), 0);
    ASSERT_EQ(kv::openDataFile(gone, writeData(plainFile(2), "b.dat").c_str(), kv::MODE_DATA_FILE, orphan), 0);
  }
  ASSERT_TRUE(orphan);
  EXPECT_EQ(orphan->engine, nullptr);
  EXPECT_EQ(orphan->file->read_cache, nullptr);  // the engine's cache went with it
  EXPECT_EQ(kv::closeDataFile(orphan), 0);
  EXPECT_FALSE(orphan);
}

}  // namespace
}  // namespace kvtest
