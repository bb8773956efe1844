#include "discovery/discovery.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/run_state.h"
#include "discovery/walk.h"
#include "platform/platform.h"
#include "tests/common/testutil.h"

namespace {

using kvtest::TempDir;
using Lines = std::vector<std::string>;

// Records the discovery events other than DISC_WALK as short lines
// ("FILE 4 5 110 kc005y10.dat"), with directories relative to the root
// (written "~" and the system's separator).
// Answers `answer` to the event whose line equals `stop_at`.
struct Recorder {
  std::string root;  // with its trailing separator
  Lines events;
  std::string stop_at;
  int answer = 0;
  uint32_t walk_events = 0;
  uint32_t walk_stop_code = 0;  // answer `answer` to this walk event (0: none)
  uint64_t readings = 0;        // directory readings of the listings, at the last DIR_END
  std::function<void(const std::string& line)> on_event;  // told each line first

  static int callback(uint32_t code, kv::DiscoveryEvent& event, void* user) {
    auto& self = *static_cast<Recorder*>(user);
    EXPECT_EQ(event.code, code);
    if (code == kv::DISC_WALK) {
      ++self.walk_events;
      return event.walk_code == self.walk_stop_code ? self.answer : 0;
    }
    std::string dir = event.dir_path;
    if (dir.compare(0, self.root.size(), self.root) == 0) dir = "~" + std::string(1, kv::pathSeparator()) + dir.substr(self.root.size());
    std::string line;
    switch (code) {
      case kv::DISC_DIR_BEGIN: line = "DIR_BEGIN " + dir; break;
      case kv::DISC_DIR_END: line = "DIR_END " + dir; break;
      case kv::DISC_COMPANY_BEGIN: line = "COMPANY_BEGIN " + std::to_string(event.company); break;
      case kv::DISC_COMPANY_END: line = "COMPANY_END " + std::to_string(event.company); break;
      case kv::DISC_KIND_BEGIN: line = "KIND_BEGIN " + std::to_string(event.kind); break;
      case kv::DISC_KIND_END: line = "KIND_END " + std::to_string(event.kind); break;
      case kv::DISC_FILE:
        EXPECT_NE(event.entry, nullptr);
        line = "FILE " + std::to_string(event.kind) + " " + std::to_string(event.company) + " " +
               std::to_string(event.number) + " " + (event.entry ? event.entry->name : "");
        break;
      default: line = "?"; break;
    }
    if (code == kv::DISC_DIR_END && event.listings != nullptr) self.readings = event.listings->readings;
    if (self.on_event) self.on_event(line);
    self.events.push_back(line);
    return line == self.stop_at ? self.answer : 0;
  }
};

// One byte will do: the tests expect files to be reported by name and type, whatever they contain.
void touch(const std::string& path) { kvtest::writeFileText(path, "x"); }

// Expected events, their directories written with "/".
Lines native(Lines lines) {
  for (std::string& line : lines) line = kvtest::nativePath(line);
  return lines;
}

class DiscoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kv::platformInit();
    rec.root = tmp.path() + kv::pathSeparator();
  }
  int discover(uint32_t mode = 0) {
    kv::WalkRequest request;
    request.walk_mode = mode;
    request.path = tmp.path();
    return kv::discoverFiles(request, Recorder::callback, &rec);
  }
  TempDir tmp;
  Recorder rec;
};

// A directory with every group, its names in mixed case and listed in an
// order unlike the report order.
class FullDirectoryTest : public DiscoveryTest {
 protected:
  void SetUp() override {
    // The base fixture must run first, as it sets the root that the recorder strips from paths.
    DiscoveryTest::SetUp();
    for (const char* name : {"KVREP002.DAT", "kvrep001.dat", "kc001y03.dat", "kc001y99.dat", "KC001CPY.DAT",
                             "kvbanks.dat", "kvconfig.dat", "kvSystem.Dat"})
      touch(tmp.file(name));
  }
};

TEST_F(FullDirectoryTest, ReportsInTheFixedOrder) {
  EXPECT_EQ(discover(), 0);
  const Lines expected = {
      "DIR_BEGIN ~/",
      "KIND_BEGIN 2", "FILE 2 0 0 kvSystem.Dat", "KIND_END 2",
      "KIND_BEGIN 1", "FILE 1 0 0 kvconfig.dat", "KIND_END 1",
      "KIND_BEGIN 7", "FILE 7 0 0 kvbanks.dat", "KIND_END 7",
      "COMPANY_BEGIN 1",
      "KIND_BEGIN 3", "FILE 3 1 0 KC001CPY.DAT", "KIND_END 3",
      "KIND_BEGIN 4", "FILE 4 1 99 kc001y99.dat", "FILE 4 1 103 kc001y03.dat", "KIND_END 4",
      "COMPANY_END 1",
      "KIND_BEGIN 5", "FILE 5 0 1 kvrep001.dat", "FILE 5 0 2 KVREP002.DAT", "KIND_END 5",
      "DIR_END ~/",
  };
  EXPECT_EQ(rec.events, native(expected));
  EXPECT_GT(rec.walk_events, 0u);
}

TEST_F(FullDirectoryTest, StopClosesOnlyTheGroupsThatWereOpened) {
  struct Case {
    const char* stop_at;
    Lines tail;
  };
  const Case cases[] = {
      // A stop at a payroll year: the kind, company and directory still end.
      {"FILE 4 1 99 kc001y99.dat", {"FILE 4 1 99 kc001y99.dat", "KIND_END 4", "COMPANY_END 1", "DIR_END ~/"}},
      // A stop at a company's begin: that company was never opened.
      {"COMPANY_BEGIN 1", {"KIND_END 7", "COMPANY_BEGIN 1", "DIR_END ~/"}},
      // A stop at a kind's begin: no file of it and no end of it.
      {"KIND_BEGIN 1", {"KIND_END 2", "KIND_BEGIN 1", "DIR_END ~/"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stop_at);
    rec.events.clear();
    rec.stop_at = kvtest::nativePath(c.stop_at);
    rec.answer = 9;
    EXPECT_EQ(discover(), 9);
    ASSERT_GE(rec.events.size(), c.tail.size());
    EXPECT_EQ(Lines(rec.events.end() - long(c.tail.size()), rec.events.end()), native(c.tail));
  }
}

// The first FILE_FOUND walk event comes before DIR_BEGIN, so a stop there leaves no group open and
// nothing to close.
TEST_F(FullDirectoryTest, StopFromAWalkEventReportsNothing) {
  rec.walk_stop_code = kv::FILE_FOUND;
  rec.answer = 4;
  EXPECT_EQ(discover(), 4);
  EXPECT_EQ(rec.events, Lines{});
}

TEST_F(FullDirectoryTest, StopAtDirectoryBeginReportsNoFile) {
  rec.stop_at = kvtest::nativePath("DIR_BEGIN ~/");
  rec.answer = 2;
  EXPECT_EQ(discover(), 2);
  EXPECT_EQ(rec.events, native(Lines{"DIR_BEGIN ~/"}));
}

TEST_F(DiscoveryTest, PayrollYearsWithoutACompanyFileInTaxYearOrder) {
  touch(tmp.file("kc005y10.dat"));
  touch(tmp.file("kc005y95.dat"));
  touch(tmp.file("kc005y23.dat"));
  touch(tmp.file("kc005y92.dat"));
  EXPECT_EQ(discover(), 0);
  const Lines expected = {
      "DIR_BEGIN ~/",      "COMPANY_BEGIN 5",          "KIND_BEGIN 4",
      "FILE 4 5 92 kc005y92.dat", "FILE 4 5 95 kc005y95.dat", "FILE 4 5 110 kc005y10.dat",
      "FILE 4 5 123 kc005y23.dat", "KIND_END 4",         "COMPANY_END 5",
      "DIR_END ~/",
  };
  EXPECT_EQ(rec.events, native(expected));
}

TEST_F(DiscoveryTest, CompaniesInAscendingNumber) {
  touch(tmp.file("kc100cpy.dat"));
  touch(tmp.file("kc020cpy.dat"));
  touch(tmp.file("kc003y99.dat"));
  EXPECT_EQ(discover(), 0);
  const Lines expected = {
      "DIR_BEGIN ~/",
      "COMPANY_BEGIN 3",   "KIND_BEGIN 4", "FILE 4 3 99 kc003y99.dat", "KIND_END 4", "COMPANY_END 3",
      "COMPANY_BEGIN 20",  "KIND_BEGIN 3", "FILE 3 20 0 kc020cpy.dat", "KIND_END 3", "COMPANY_END 20",
      "COMPANY_BEGIN 100", "KIND_BEGIN 3", "FILE 3 100 0 kc100cpy.dat", "KIND_END 3", "COMPANY_END 100",
      "DIR_END ~/",
  };
  EXPECT_EQ(rec.events, native(expected));
}

// A bureau's directory of many companies, half of them named in capitals
// (found by a look-up that ignores letter case), its time set back so that
// its status alone may vouch for it where the system reports no changes.
class BureauDirectoryTest : public DiscoveryTest {
 protected:
  void SetUp() override {
    DiscoveryTest::SetUp();
    for (unsigned company = 1; company <= COMPANIES; ++company) {
      const char* form = company % 2 ? "kc%03ucpy.dat" : "KC%03uCPY.DAT";
      char name[32];
      std::snprintf(name, sizeof name, form, company);
      touch(tmp.file(name));
      std::snprintf(name, sizeof name, company % 2 ? "kc%03uy11.dat" : "KC%03uY11.DAT", company);
      touch(tmp.file(name));
    }
    ASSERT_TRUE(kvtest::setModificationTime(tmp.path(), std::time(nullptr) - 10));
  }
  static constexpr unsigned COMPANIES = 60;
};

TEST_F(BureauDirectoryTest, ReadOnceForAllItsCompanies) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows lists by the pattern each time: no listing is kept to be read once";
#endif
  EXPECT_EQ(discover(), 0);
  EXPECT_EQ(std::count(rec.events.begin(), rec.events.end(), "KIND_END 4"), long(COMPANIES));
  EXPECT_EQ(rec.readings, 1u);
}

TEST_F(BureauDirectoryTest, ChangesWhileItIsReportedAreSeen) {
  // While company 10 is reported, a year of company 45 is made, company
  // 50's files are removed and company 51's year file is renamed to
  // another year.
  rec.on_event = [&](const std::string& line) {
    if (line != "COMPANY_BEGIN 10") return;
    touch(tmp.file("kc045y12.dat"));
    ASSERT_TRUE(std::filesystem::remove(tmp.file("KC050CPY.DAT")));
    ASSERT_TRUE(std::filesystem::remove(tmp.file("KC050Y11.DAT")));
    ASSERT_EQ(rename(tmp.file("kc051y11.dat").c_str(), tmp.file("kc051y13.dat").c_str()), 0);
  };
  EXPECT_EQ(discover(), 0);
  auto has = [&](const std::string& line) {
    return std::find(rec.events.begin(), rec.events.end(), line) != rec.events.end();
  };
  EXPECT_TRUE(has("FILE 4 45 111 KC045Y11.DAT") || has("FILE 4 45 111 kc045y11.dat"));
  EXPECT_TRUE(has("FILE 4 45 112 kc045y12.dat"));
  EXPECT_FALSE(has("COMPANY_BEGIN 50"));
  EXPECT_TRUE(has("FILE 4 51 113 kc051y13.dat"));
  EXPECT_FALSE(has("FILE 4 51 111 kc051y11.dat"));
  EXPECT_TRUE(has("FILE 3 60 0 KC060CPY.DAT"));
}

TEST_F(DiscoveryTest, NamesThatAreNotDataFilesGiveNoEvents) {
  // Other extensions, kinds that are not reported, names that are not data
  // file names, and entries that are not plain files.
  for (const char* name : {"kvconfig.bak", "kvconfig.tmp", "kvtext01.dat", "kvd00001.dat", "kc000cpy.dat",
                           "kc001y50.dat", "notes.txt", ".kvsystem.dat"})
    touch(tmp.file(name));
  ASSERT_TRUE(kvtest::makeDirectory(tmp.file("kvbanks.dat")));
  ASSERT_TRUE(kvtest::makeDirectory(tmp.file("kc002cpy.dat")));
  // A dangling link and a named pipe: entries of POSIX file systems only.
  if (kvtest::haveSymbolicLinks()) {
    ASSERT_TRUE(kvtest::makeSymbolicLink("nowhere", tmp.file("kvsystem.dat")));
  }
#ifndef _WIN32
  ASSERT_EQ(::mkfifo(tmp.file("kvconfig.dat").c_str(), 0644), 0);
#endif
  EXPECT_EQ(discover(), 0);
  EXPECT_EQ(rec.events, Lines{});
  EXPECT_GT(rec.walk_events, 0u);
}

TEST_F(DiscoveryTest, SymbolicLinkToAFileCountsAsTheFile) {
  if (!kvtest::haveSymbolicLinks()) GTEST_SKIP() << "symbolic links are not made here";
  touch(tmp.file("real.bin"));
  ASSERT_TRUE(kvtest::makeSymbolicLink("real.bin", tmp.file("kvconfig.dat")));
  EXPECT_EQ(discover(), 0);
  const Lines expected = {"DIR_BEGIN ~/", "KIND_BEGIN 1", "FILE 1 0 0 kvconfig.dat", "KIND_END 1",
                          "DIR_END ~/"};
  EXPECT_EQ(rec.events, native(expected));
}

TEST_F(DiscoveryTest, TreeReportsEachDirectoryBeforeItsSubdirectories) {
  touch(tmp.file("kvconfig.dat"));
  ASSERT_TRUE(kvtest::makeDirectory(tmp.file("a")));
  touch(tmp.file("a/kvsystem.dat"));
  ASSERT_TRUE(kvtest::makeDirectory(tmp.file("a/empty")));
  ASSERT_TRUE(kvtest::makeDirectory(tmp.file("B")));
  touch(tmp.file("B/kc007cpy.dat"));
  touch(tmp.file("zz.dat"));
  // A link back to the root, where links are made: never followed.
  if (kvtest::haveSymbolicLinks()) {
    ASSERT_TRUE(kvtest::makeSymbolicLink(tmp.path(), tmp.file("a/loop")));
  }

  EXPECT_EQ(discover(kv::WALK_TREE), 0);
  const Lines expected = {
      "DIR_BEGIN ~/",   "KIND_BEGIN 1", "FILE 1 0 0 kvconfig.dat", "KIND_END 1", "DIR_END ~/",
      "DIR_BEGIN ~/a/", "KIND_BEGIN 2", "FILE 2 0 0 kvsystem.dat", "KIND_END 2", "DIR_END ~/a/",
      "DIR_BEGIN ~/B/", "COMPANY_BEGIN 7", "KIND_BEGIN 3", "FILE 3 7 0 kc007cpy.dat", "KIND_END 3",
      "COMPANY_END 7",  "DIR_END ~/B/",
  };
  EXPECT_EQ(rec.events, native(expected));

  // Walk mode 0 reports the directory itself only.
  rec.events.clear();
  EXPECT_EQ(discover(kv::WALK_THIS_DIR), 0);
  EXPECT_EQ(rec.events.size(), 5u);
}

TEST_F(DiscoveryTest, EverywhereWalksTheMountRoots) {
  const auto roots = kv::listWalkRoots();
  if (roots.empty()) GTEST_SKIP() << "no mount roots";
  // Stop at the first root: its path is the first mount root.
  struct First {
    std::string path;
    static int callback(uint32_t code, kv::DiscoveryEvent& event, void* user) {
      if (code == kv::DISC_WALK && event.walk_code == kv::ROOT_BEGIN) {
        static_cast<First*>(user)->path = event.walk_event->path;
        return 1;
      }
      return 0;
    }
  } first;
  kv::WalkRequest request;
  request.walk_mode = kv::WALK_EVERYWHERE;
  request.path = "*";
  EXPECT_EQ(kv::discoverFiles(request, First::callback, &first), 1);
  std::string expected = roots.front().path;
  if (expected.back() != kv::pathSeparator()) expected += kv::pathSeparator();
  EXPECT_EQ(first.path, expected);
}

}  // namespace
