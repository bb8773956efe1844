// Directory listing: order, letter case, wildcards, attributes, masks, cut
// names and failures; the roots of the everywhere walk.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/platform.h"
#include "platform/platform_internal.h"
#include "tests/common/testutil.h"
#include "tests/platform/hook_recorder.h"

namespace {

using kvtest::RecordingHook;
using kvtest::TempDir;

// Checks directory listing against real files made in temporary directories. listAll drives one
// listing from findFirst through findNext to findClose and collects the entries as Listed values,
// which tests compare whole or by name. The Listing fixture builds one directory with each kind of
// entry, and the tests that use it vary the pattern and the attribute mask. The remaining tests
// check entry details, failures reported to the hook, the matching and ordering helpers directly,
// and the mounted roots.
struct Listed {
  std::string name;
  uint32_t attributes;
  bool operator==(const Listed&) const = default;
};

// Lets a failed comparison print names and attributes instead of raw bytes. std::hex stays set on
// a stream, so std::dec puts it back for whatever is printed next.
std::ostream& operator<<(std::ostream& os, const Listed& l) {
  return os << l.name << "/0x" << std::hex << l.attributes << std::dec;
}

// Every entry a listing gives, or the failing answer of findFirst as the
// only element's attributes when it is not 0 or 1.
std::vector<Listed> listAll(const std::string& pattern, uint32_t mask, int* first_answer = nullptr) {
  std::vector<Listed> out;
  kv::FindHandlePtr handle;
  kv::DirEntry entry;
  int r = kv::findFirst(pattern.c_str(), handle, mask, entry);
  if (first_answer) *first_answer = r;
  // A negative answer means the listing failed and no handle was given. An answer of 1 means
  // nothing matched; the handle is then set and still has to be closed.
  if (r < 0) {
    EXPECT_FALSE(handle);
    return out;
  }
  EXPECT_TRUE(handle);
  while (r == 0) {
    out.push_back({entry.name, entry.attributes});
    r = kv::findNext(*handle, entry);
  }
  // The loop stops at any answer but 0; this tells the normal end, 1, from a failure halfway
  // through.
  EXPECT_EQ(r, 1);
  kv::findClose(handle);
  EXPECT_FALSE(handle);
  return out;
}

constexpr uint32_t A = kv::ATTR_ARCHIVE, D = kv::ATTR_DIRECTORY, S = kv::ATTR_SYSTEM, H = kv::ATTR_HIDDEN,
                   R = kv::ATTR_READONLY;

// b.DAT, A.dat, a.dat, C, .hidden, sub/, zlink -> sub, flink -> a.dat,
// dangling -> nowhere, fifo, ro.dat (read-only)
class Listing : public testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"b.DAT", "A.dat", "a.dat", "C", ".hidden", "ro.dat"}) {
      kvtest::writeFileText(dir.file(name), name);
    }
    // Done after the file is written, because a read-only file could not be opened for writing by
    // an ordinary user.
    chmod(dir.file("ro.dat").c_str(), 0444);
    ASSERT_EQ(mkdir(dir.file("sub").c_str(), 0755), 0);
    ASSERT_EQ(symlink("sub", dir.file("zlink").c_str()), 0);
    // Link targets are relative to the directory that holds the link, so this one leads to the
    // a.dat beside it.
    ASSERT_EQ(symlink("a.dat", dir.file("flink").c_str()), 0);
    ASSERT_EQ(symlink("nowhere", dir.file("dangling").c_str()), 0);
    ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0644), 0);
  }
  TempDir dir;
};

TEST_F(Listing, EverythingSortedIgnoringCaseWithAttributes) {
  // A link to a regular file is listed with the attributes of its target, while a dangling link
  // and a FIFO count as system entries.
  std::vector<Listed> expect = {
      {".hidden", A | H}, {"A.dat", A}, {"a.dat", A},  {"b.DAT", A},  {"C", A},
      {"dangling", S},    {"fifo", S},  {"flink", A},  {"ro.dat", A | R}, {"sub", D},
      {"zlink", S},  // a link to a directory is never a directory to walk into
  };
  EXPECT_EQ(listAll(dir.path() + "/*.*", 0x17), expect);
  EXPECT_EQ(listAll(dir.path() + "/*", 0x17), expect);
}

TEST_F(Listing, MaskAdmitsHiddenSystemAndDirectoryEntries) {
  struct Case {
    uint32_t mask;
    std::vector<std::string> names;
  };
  // The mask adds to the plain files and does not filter them: with 0 the read-only file and the
  // link to a file are listed all the same, and each bit brings in one further kind.
  const Case cases[] = {
      {0, {"A.dat", "a.dat", "b.DAT", "C", "flink", "ro.dat"}},
      {kv::ATTR_DIRECTORY, {"A.dat", "a.dat", "b.DAT", "C", "flink", "ro.dat", "sub"}},
      {kv::ATTR_HIDDEN, {".hidden", "A.dat", "a.dat", "b.DAT", "C", "flink", "ro.dat"}},
      {kv::ATTR_SYSTEM, {"A.dat", "a.dat", "b.DAT", "C", "dangling", "fifo", "flink", "ro.dat", "zlink"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> names;
    for (const Listed& l : listAll(dir.path() + "/*", c.mask)) names.push_back(l.name);
    EXPECT_EQ(names, c.names) << "mask " << c.mask;
  }
}

TEST_F(Listing, PatternsIgnoreLetterCase) {
  struct Case {
    const char* pattern;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {"*.dat", {"A.dat", "a.dat", "b.DAT", "ro.dat"}},
      {"?.DAT", {"A.dat", "a.dat", "b.DAT"}},
      {"*l*", {"dangling", "flink", "zlink"}},
      {"??.dat", {"ro.dat"}},
      {"B.dat", {"b.DAT"}},   // exact name in another case
      {"a.dat", {"a.dat"}},   // exact spelling wins, and only one is given
      {"A.DAT", {"A.dat"}},   // no exact spelling: first in byte order
      {"x*", {}},
      {"nothere.dat", {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> names;
    int first = 99;
    for (const Listed& l : listAll(dir.path() + "/" + c.pattern, 0x17, &first)) names.push_back(l.name);
    EXPECT_EQ(names, c.names) << c.pattern;
    // No match is told by findFirst itself with 1, not by a first entry that is empty.
    EXPECT_EQ(first, c.names.empty() ? 1 : 0) << c.pattern;
  }
}

TEST_F(Listing, ExactNameOfASystemEntryIsNotReported) {
  EXPECT_TRUE(listAll(dir.path() + "/FIFO", 0).empty());
  // This mask lets a real directory through, as the look-up of "/SUB" further down shows, but a
  // link to a directory is a system entry and stays out.
  EXPECT_TRUE(listAll(dir.path() + "/zlink", 0x10).empty());
  EXPECT_EQ(listAll(dir.path() + "/FLINK", 0), (std::vector<Listed>{{"flink", A}}));
}

TEST(ListingDetails, EntryFactsAndCutNames) {
  TempDir dir;
  std::string long_name(255, 'k');
  kvtest::writeFileText(dir.file(long_name), "12345");
  std::string sub = dir.file("sub");
  ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
  struct tm when {};
  when.tm_year = 2010 - 1900;
  when.tm_mon = 11;
  when.tm_mday = 24;
  when.tm_hour = 23;
  when.tm_min = 59;
  when.tm_sec = 58;
  when.tm_isdst = -1;
  time_t t = mktime(&when);
  struct timespec times[2] = {{t, 0}, {t, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, dir.file(long_name).c_str(), times, 0), 0);

  kv::FindHandlePtr handle;
  kv::DirEntry entry;
  ASSERT_EQ(kv::findFirst((dir.path() + "/k*").c_str(), handle, 0, entry), 0);
  // The entry's name holds at most 249 characters here; a longer one is cut without the listing
  // failing.
  EXPECT_EQ(std::string(entry.name), long_name.substr(0, 249));
  EXPECT_EQ(entry.size, 5u);
  EXPECT_EQ(entry.attributes, A);
  EXPECT_EQ(entry.day, 24u);
  EXPECT_EQ(entry.month, 12u);
  EXPECT_EQ(entry.year, 2010u);
  EXPECT_EQ(entry.hour, 23u);
  EXPECT_EQ(entry.minute, 59u);
  EXPECT_EQ(entry.second, 58u);

  // A name without wildcards is looked up ignoring case as well, so "SUB" finds the directory sub.
  ASSERT_EQ(kv::findFirst((dir.path() + "/SUB").c_str(), handle, 0x10, entry), 0);
  struct stat st {};
  ASSERT_EQ(stat(sub.c_str(), &st), 0);
  EXPECT_EQ(entry.device, static_cast<uint64_t>(st.st_dev));
  EXPECT_EQ(entry.device, kv::deviceOf(sub.c_str()));
  kv::findClose(handle);

  // A file of 5 GiB reports its size modulo 2 to the power 32.
  std::string big = dir.file("big.dat");
  int fd = open(big.c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(fd, 0);
  bool sparse = ftruncate(fd, (5LL << 30) + 7) == 0;
  close(fd);
  if (sparse) {
    ASSERT_EQ(kv::findFirst(big.c_str(), handle, 0, entry), 0);
    // 5 GiB + 7 less 4 GiB leaves 1 GiB + 7. The check is left out where the file could not be
    // given that length.
    EXPECT_EQ(entry.size, (1u << 30) + 7);
  }
}

TEST(ListingDetails, FailuresAndEmptyResults) {
  TempDir dir;
  std::string missing_dir = dir.path() + "/nodir/*.*";
  {
    RecordingHook hook;
    int first = 0;
    EXPECT_TRUE(listAll(missing_dir, 0x17, &first).empty());
    EXPECT_EQ(first, -1);
    ASSERT_EQ(RecordingHook::calls().size(), 1u);
    EXPECT_EQ(RecordingHook::calls()[0].op, kv::OP_FIND_FIRST);
    EXPECT_EQ(RecordingHook::calls()[0].path, missing_dir);
  }
  {
    RecordingHook hook(/*repeats=*/1);
    int first = 0;
    listAll(missing_dir, 0x17, &first);
    EXPECT_EQ(first, -1);
    // The recorder asks for one repeat, so the directory is tried twice before the failure is
    // returned.
    EXPECT_EQ(RecordingHook::calls().size(), 2u);
  }
  {
    // No match in a directory that exists is not a failure.
    RecordingHook hook;
    int first = 0;
    EXPECT_TRUE(listAll(dir.path() + "/kc005cpy.dat", 0x17, &first).empty());
    EXPECT_EQ(first, 1);
    // With nothing after the slash there is no name to match, which is an empty result and not a
    // failure.
    EXPECT_TRUE(listAll(dir.path() + "/", 0x17, &first).empty());
    EXPECT_EQ(first, 1);
    EXPECT_TRUE(RecordingHook::calls().empty());
  }
  kv::FindHandlePtr never_set;
  kv::findClose(never_set);  // closing an unset handle is fine
}

TEST(ListingDetails, RelativePatternListsTheCurrentDirectory) {
  TempDir dir;
  kvtest::writeFileText(dir.file("kvconfig.dat"), "");
  char old[4096];
  ASSERT_NE(getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  std::vector<Listed> listed = listAll("*.*", 0);
  std::vector<Listed> exact = listAll("KVCONFIG.DAT", 0);
  // The current directory belongs to the whole process, so it is put back before the results are
  // compared and before the temporary directory goes away.
  ASSERT_EQ(chdir(old), 0);
  EXPECT_EQ(listed, (std::vector<Listed>{{"kvconfig.dat", A}}));
  EXPECT_EQ(exact, listed);
}

TEST(WalkRoots, MountedFileSystemsOnePerDevice) {
  std::vector<kv::WalkRoot> roots = kv::listWalkRoots();
  ASSERT_FALSE(roots.empty());
  std::set<uint64_t> devices;
  for (const kv::WalkRoot& root : roots) {
    SCOPED_TRACE(root.path);
    ASSERT_FALSE(root.path.empty());
    EXPECT_EQ(root.path.front(), '/');
    EXPECT_EQ(root.device, kv::deviceOf(root.path.c_str()));
    // insert reports false for a value already in the set, so a device that appears under two
    // roots fails here.
    EXPECT_TRUE(devices.insert(root.device).second) << "device listed twice";
    EXPECT_FALSE(root.path == "/proc" || root.path == "/sys" || root.path == "/dev" || root.path == "/dev/pts");
  }
  // 0 is the answer for a path that cannot be examined.
  EXPECT_EQ(kv::deviceOf("/no/such/path/anywhere"), 0u);
}

// ---------------------------------------------------------------------------
// Listings through a memo: the entries and order of a listing without one,
// from one reading of the directory while it is unchanged, and every change
// seen by the next listing; with the system's watch of the directory and
// with its status alone.

// Sets the directory's modification time `seconds` back: a directory whose
// time is that old is kept by a memo without a watch.
void ageDirectory(const std::string& dir, int seconds) {
  struct timespec times[2] = {{0, UTIME_OMIT}, {std::time(nullptr) - seconds, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, dir.c_str(), times, 0), 0);
}

std::vector<Listed> listThrough(kv::ListingMemo& memo, const std::string& pattern, uint32_t mask) {
  std::vector<Listed> out;
  kv::FindHandlePtr handle;
  kv::DirEntry entry;
  for (int r = kv::findFirst(pattern.c_str(), handle, mask, entry, &memo); r == 0; r = kv::findNext(*handle, entry))
    out.push_back({entry.name, entry.attributes});
  return out;
}

class MemoListing : public testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    memo.watch_changes = GetParam();
    for (const char* name : {"kc001cpy.dat", "KC001Y10.DAT", "kc001y11.dat", "kc002cpy.dat", "Kc002Y10.dat",
                             "kc002y10.DAT", "kc010cpy.dat", "kvbanks.dat", "a", "a.b", "kc001cpy.LKF", ".hidden"})
      kvtest::writeFileText(dir.file(name), name);
    ASSERT_EQ(mkdir(dir.file("kc003sub").c_str(), 0755), 0);
    ageDirectory(dir.path(), 10);
  }
  // The listing through the memo, which must be the listing without it.
  void expectSame(const std::string& name_pattern, uint32_t mask) {
    const std::string pattern = dir.path() + "/" + name_pattern;
    SCOPED_TRACE(name_pattern + " mask " + std::to_string(mask));
    EXPECT_EQ(listThrough(memo, pattern, mask), listAll(pattern, mask));
  }
  TempDir dir;
  kv::ListingMemo memo;
};

TEST_P(MemoListing, SameEntriesAsWithoutAMemoFromOneReading) {
  const char* patterns[] = {
      "kc001*.dat", "KC002*.DAT", "kc00?y10.dat", "kc0*", "*.*", "*", "a.*", "?.b", "kc003*", "nothing*",
      // Without wildcards: the exact spelling, else the first in byte order
      // of the names equal to it ignoring case.
      "kc001y10.dat", "KC002Y10.DAT", "kc002y10.dat", "KC010CPY.DAT", "kc001y11.dat", "KC003SUB", "nothing.dat"};
  for (uint32_t mask : {0u, 0x16u})
    for (const char* pattern : patterns) expectSame(pattern, mask);
  EXPECT_EQ(memo.readings, 1u);

  // The spelling of a name, looked up through the memo as a lock file's is.
  std::string spelled;
  ASSERT_EQ(kv::storedSpelling(dir.file("kc001y10.dat").c_str(), spelled, &memo), 0);
  EXPECT_EQ(spelled, dir.file("KC001Y10.DAT"));
  ASSERT_EQ(kv::storedSpelling(dir.file("KC001CPY.lkf").c_str(), spelled, &memo), 0);
  EXPECT_EQ(spelled, dir.file("kc001cpy.LKF"));
  ASSERT_EQ(kv::storedSpelling(dir.file("kc009cpy.LKF").c_str(), spelled, &memo), 0);
  EXPECT_EQ(spelled, dir.file("kc009cpy.LKF"));
  // And the file a name in another case is, as a held lock is recognised.
  kv::FileIdentity through_memo, direct;
  ASSERT_TRUE(kv::pathIdentity(dir.file("KC001CPY.lkf").c_str(), through_memo, &memo));
  ASSERT_TRUE(kv::pathIdentity(dir.file("kc001cpy.LKF").c_str(), direct));
  EXPECT_EQ(through_memo, direct);
  EXPECT_FALSE(kv::pathIdentity(dir.file("kc009cpy.LKF").c_str(), through_memo, &memo));
  EXPECT_EQ(memo.readings, 1u);
}

TEST_P(MemoListing, EveryChangeIsSeenByTheNextListing) {
  const bool watched = GetParam();
  expectSame("kc*", 0x16);
  // Each change, then the listings that must see it.
  const std::vector<std::pair<const char*, std::function<void()>>> changes = {
      {"a file made", [&] { kvtest::writeFileText(dir.file("kc004cpy.dat"), "x"); }},
      {"a file removed", [&] { ASSERT_EQ(unlink(dir.file("kc001y11.dat").c_str()), 0); }},
      {"a file renamed", [&] { ASSERT_EQ(rename(dir.file("kc002cpy.dat").c_str(), dir.file("KC005CPY.dat").c_str()), 0); }},
      {"a file moved in", [&] {
         TempDir other;
         kvtest::writeFileText(other.file("kc006cpy.dat"), "x");
         ASSERT_EQ(rename(other.file("kc006cpy.dat").c_str(), dir.file("kc006cpy.dat").c_str()), 0);
       }},
      {"a case variant made and removed", [&] {
         kvtest::writeFileText(dir.file("kc001y10.dat"), "x");
         expectSame("KC001y10.dat", 0);
         ASSERT_EQ(unlink(dir.file("kc001y10.dat").c_str()), 0);
       }},
      {"the directory replaced", [&] {
         ASSERT_EQ(rename(dir.path().c_str(), (dir.path() + ".old").c_str()), 0);
         ASSERT_EQ(mkdir(dir.path().c_str(), 0755), 0);
         kvtest::writeFileText(dir.file("kc007cpy.dat"), "x");
         kvtest::writeFileText(dir.file("KC001Y10.DAT"), "x");
         ageDirectory(dir.path(), 10);
       }},
  };
  for (const auto& [what, change] : changes) {
    SCOPED_TRACE(what);
    change();
    for (const char* pattern : {"kc*", "kc00?cpy.dat", "kc001y10.dat", "kc005cpy.dat", "*.*"}) expectSame(pattern, 0x16);
  }
  // With a watch the names follow each change without another reading,
  // but for the directory put in the place of the first.
  if (watched) {
    EXPECT_EQ(memo.readings, 2u);
  }
  std::filesystem::remove_all(dir.path() + ".old");
}

// Without a watch, a directory changed within the last two seconds may
// change again with its times as they are: it is read for every listing
// until it has settled.
TEST(MemoListingByStatus, ARecentlyChangedDirectoryIsReadEveryTime) {
  TempDir dir;
  kvtest::writeFileText(dir.file("kc001cpy.dat"), "x");
  kv::ListingMemo memo;
  memo.watch_changes = false;
  const std::string pattern = dir.path() + "/kc*.dat";
  listThrough(memo, pattern, 0);
  listThrough(memo, pattern, 0);
  EXPECT_EQ(memo.readings, 2u);
  kvtest::writeFileText(dir.file("kc002cpy.dat"), "x");
  EXPECT_EQ(listThrough(memo, pattern, 0).size(), 2u);
  EXPECT_EQ(memo.readings, 3u);
  ageDirectory(dir.path(), 3);
  listThrough(memo, pattern, 0);
  listThrough(memo, pattern, 0);
  EXPECT_EQ(memo.readings, 4u);
}

INSTANTIATE_TEST_SUITE_P(WatchedOrByStatus, MemoListing, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) { return info.param ? "Watched" : "ByStatus"; });

}  // namespace
