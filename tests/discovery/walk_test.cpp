/*
 * Exercises kv::walkTree and kv::matchName, the first on real temporary directories. The walk()
 * helper hands Recorder's callback to walkTree; the callback turns the events into text lines, and
 * a test compares these, or a slice of them, with a list written with "/" and passed through
 * native(). The walk's result has three meanings here: 0 when something matched, 1 when nothing
 * did, and otherwise the nonzero answer with which the callback stopped it. rec.root must name the
 * walked root before the walk starts, because the callback shortens paths by it.
 */
#include "discovery/walk.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "tests/common/testutil.h"

namespace {

using kvtest::TempDir;

// Takes names of eleven characters or more: k, six others, whatever "*" covers, a dot and three
// more. kvbanks.dat is exactly eleven long, which the path limit test counts on.
const char* const PATTERN = "k??????*.???";

// The table is indexed by the event's numeric value, so its order must follow the kv codes. 0 and
// values from 15 on give "?"; a new code needs a name here and a larger bound.
const char* codeName(uint32_t code) {
  static const char* const names[] = {"?",          "WALK_BEGIN",  "ROOT_BEGIN",    "DIR_BEGIN",
                                      "FILES_BEGIN", "FILE_FOUND", "FILES_END",     "SUBDIRS_BEGIN",
                                      "SUBDIRS_END", "DIR_END",    "SUBDIR_DONE",   "ROOT_END",
                                      "WALK_END",    "DIR_UNSEARCHED", "NAME_TOO_LONG"};
  return code < 15 ? names[code] : "?";
}

// Records every event as "CODE path" with the path relative to the root
// (written "~" and the system's separator);
// FILE_FOUND adds the name and "(dir)" for a directory entry; a place that
// could not be searched is recorded by its place, with the reason and
// whether it is the root or quiet. Answers
// `answer` to the event whose record equals `stop_at`.
struct Recorder {
  std::string root;  // with its trailing separator
  std::vector<std::string> events;
  // Compared with the whole finished record, so a test builds it with nativePath. Left empty it
  // stops nothing, since a record holds at least a name and a space.
  std::string stop_at;
  int answer = 0;

  // Static so that it can be passed as a plain function; the Recorder itself travels as the
  // context pointer. The record is stored before the answer is chosen, so the event that stops a
  // walk is still in the list.
  static int callback(uint32_t code, const kv::WalkEvent& event, void* context) {
    auto& self = *static_cast<Recorder*>(context);
    const bool unsearched = code == kv::DIR_UNSEARCHED || code == kv::NAME_TOO_LONG;
    std::string path = unsearched ? std::string(event.place) : std::string(event.path);
    // With the root /tmp/x/, the path /tmp/x/b/c/ becomes ~/b/c/. WALK_BEGIN comes with an empty
    // path, which does not begin with the root and stays empty, hence its record ends in a space.
    if (path.compare(0, self.root.size(), self.root) == 0) path = "~" + std::string(1, kv::pathSeparator()) + path.substr(self.root.size());
    std::string line = std::string(codeName(code)) + " " + path;
    if (unsearched) {
      // The name must be the tail of the place. Were it the longer of the two, the unsigned
      // subtraction would wrap and substr would throw.
      EXPECT_EQ(event.place.substr(event.place.size() - event.place_name.size()), event.place_name);
      line += " (" + kv::searchFailureText(event.failure, event.system_error) + (event.at_root ? ", root" : "") +
              (event.quiet ? ", quiet" : "") + ")";
    } else if (code == kv::FILE_FOUND) {
      EXPECT_EQ(std::string(event.path).substr(std::string(event.path).size() - strlen(event.name)),
                event.name);
      if (event.attributes & kv::ATTR_DIRECTORY) line += " (dir)";
    } else {
      // Events without a file carry an empty name, not a null one: EXPECT_STREQ tells the two
      // apart.
      EXPECT_STREQ(event.name, "");
    }
    self.events.push_back(line);
    return line == self.stop_at ? self.answer : 0;
  }
};

void touch(const std::string& path) { kvtest::writeFileText(path, "x"); }
// A failed ASSERT leaves only this helper; the calling test or SetUp goes on after it.
void makeDir(const std::string& path) { ASSERT_TRUE(kvtest::makeDirectory(path)) << path; }

// Expected events, their paths written with "/".
std::vector<std::string> native(std::vector<std::string> lines) {
  // The whole record is converted, not just its path, so the text around the path must hold no "/"
  // of its own.
  for (std::string& line : lines) line = kvtest::nativePath(line);
  return lines;
}

// Google Test builds a new fixture for each test, so a test starts with its own directory and no
// events. A second walk within one test would append to the first one's events.
class WalkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kv::platformInit();
    // The separator belongs to the prefix: without it the shortened path would begin with a second
    // separator after "~/".
    rec.root = tmp.path() + kv::pathSeparator();
  }
  int walk(uint32_t flags, uint32_t* count = nullptr) {
    return kv::walkTree(tmp.path(), PATTERN, flags, Recorder::callback, &rec, count);
  }
  TempDir tmp;
  Recorder rec;
};

// readme.txt fails the pattern, and there is no subdirectory, so the SUBDIRS events are absent
// although WALK_SUBDIRS is set.
TEST_F(WalkTest, EmptyRootSendsTheFrameOnlyAndAnswersOne) {
  touch(tmp.file("readme.txt"));
  // A starting value of 99 shows that the count is written even when it is zero.
  uint32_t count = 99;
  EXPECT_EQ(walk(kv::WALK_SUBDIRS, &count), 1);
  EXPECT_EQ(count, 0u);
  const std::vector<std::string> expected = {
      "WALK_BEGIN ", "ROOT_BEGIN ~/", "DIR_BEGIN ~/", "FILES_BEGIN ~/", "FILES_END ~/",
      "DIR_END ~/",  "ROOT_END ~/",   "WALK_END ~/",
  };
  EXPECT_EQ(rec.events, native(expected));
}

// root: kvconfig.dat, KVBANKS.DAT, b/ (kvsystem.dat, c/), a/, .hidden/, kvdir000.dat/
class WalkTreeTest : public WalkTest {
 protected:
  void SetUp() override {
    // Must come first: it sets rec.root, without which paths would be recorded unshortened.
    WalkTest::SetUp();
    touch(tmp.file("kvconfig.dat"));
    touch(tmp.file("KVBANKS.DAT"));
    touch(tmp.file("kv.dat"));  // too short for the pattern
    makeDir(tmp.file("b"));
    touch(tmp.file("b/kvsystem.dat"));
    makeDir(tmp.file("b/c"));
    touch(tmp.file("b/c/kc001cpy.dat"));
    makeDir(tmp.file("a"));
    makeDir(tmp.file(".hidden"));
    kvtest::hideEntry(tmp.file(".hidden"));
    // This name fits the pattern, so entering .hidden would show up as a sixth match.
    touch(tmp.file(".hidden/kvsystem.dat"));
    // A directory whose name fits the pattern: it is told as found among the files and later
    // entered as a subdirectory.
    makeDir(tmp.file("kvdir000.dat"));
  }
};

TEST_F(WalkTreeTest, FilesBeforeSubdirectoriesInNameOrder) {
  uint32_t count = 0;
  EXPECT_EQ(walk(kv::WALK_SUBDIRS, &count), 0);
  // Two files and kvdir000.dat/ in the root, b/kvsystem.dat and b/c/kc001cpy.dat. The matching
  // directory counts like a file.
  EXPECT_EQ(count, 5u);
  const std::vector<std::string> expected = {
      "WALK_BEGIN ",
      "ROOT_BEGIN ~/",
      "DIR_BEGIN ~/",
      "FILES_BEGIN ~/",
      "FILE_FOUND ~/KVBANKS.DAT",
      "FILE_FOUND ~/kvconfig.dat",
      "FILE_FOUND ~/kvdir000.dat (dir)",
      "FILES_END ~/",
      "SUBDIRS_BEGIN ~/",
      "DIR_BEGIN ~/a/",
      "FILES_BEGIN ~/a/",
      "FILES_END ~/a/",
      "DIR_END ~/a/",
      "SUBDIR_DONE ~/",
      "DIR_BEGIN ~/b/",
      "FILES_BEGIN ~/b/",
      "FILE_FOUND ~/b/kvsystem.dat",
      "FILES_END ~/b/",
      "SUBDIRS_BEGIN ~/b/",
      "DIR_BEGIN ~/b/c/",
      "FILES_BEGIN ~/b/c/",
      "FILE_FOUND ~/b/c/kc001cpy.dat",
      "FILES_END ~/b/c/",
      "DIR_END ~/b/c/",
      "SUBDIR_DONE ~/b/",
      "SUBDIRS_END ~/b/",
      "DIR_END ~/b/",
      "SUBDIR_DONE ~/",
      "DIR_BEGIN ~/kvdir000.dat/",
      "FILES_BEGIN ~/kvdir000.dat/",
      "FILES_END ~/kvdir000.dat/",
      "DIR_END ~/kvdir000.dat/",
      "SUBDIR_DONE ~/",
      "SUBDIRS_END ~/",
      "DIR_END ~/",
      "ROOT_END ~/",
      "WALK_END ~/",
  };
  EXPECT_EQ(rec.events, native(expected));
}

// kvdir000.dat/ is still told as found, but nothing is entered, and even the SUBDIRS pair is left
// out.
TEST_F(WalkTreeTest, WithoutRecursionNoSubdirectoryEvents) {
  EXPECT_EQ(walk(0), 0);
  const std::vector<std::string> expected = {
      "WALK_BEGIN ",     "ROOT_BEGIN ~/",           "DIR_BEGIN ~/",
      "FILES_BEGIN ~/",  "FILE_FOUND ~/KVBANKS.DAT", "FILE_FOUND ~/kvconfig.dat",
      "FILE_FOUND ~/kvdir000.dat (dir)", "FILES_END ~/", "DIR_END ~/",
      "ROOT_END ~/",     "WALK_END ~/",
  };
  EXPECT_EQ(rec.events, native(expected));
}

// The stop skips kvconfig.dat and the subdirectories with their SUBDIRS pair, yet each BEGIN
// already sent gets its END. The file that stopped the walk is counted.
TEST_F(WalkTreeTest, StopFromAFileEndsTheDirectoryButSendsClosingEvents) {
  rec.stop_at = kvtest::nativePath("FILE_FOUND ~/KVBANKS.DAT");
  rec.answer = 7;
  uint32_t count = 0;
  EXPECT_EQ(walk(kv::WALK_SUBDIRS, &count), 7);
  EXPECT_EQ(count, 1u);
  const std::vector<std::string> expected = {
      "WALK_BEGIN ",    "ROOT_BEGIN ~/", "DIR_BEGIN ~/", "FILES_BEGIN ~/", "FILE_FOUND ~/KVBANKS.DAT",
      "FILES_END ~/",   "DIR_END ~/",    "ROOT_END ~/",  "WALK_END ~/",
  };
  EXPECT_EQ(rec.events, native(expected));
}

// SUBDIR_DONE is also sent on the way out, once for b/c/ and once for b/. A negative answer comes
// back unchanged.
TEST_F(WalkTreeTest, StopInANestedDirectoryClosesEveryOpenLevel) {
  rec.stop_at = kvtest::nativePath("FILE_FOUND ~/b/c/kc001cpy.dat");
  rec.answer = -3;
  EXPECT_EQ(walk(kv::WALK_SUBDIRS), -3);
  const std::vector<std::string> expected = {
      "FILE_FOUND ~/b/c/kc001cpy.dat",
      "FILES_END ~/b/c/",
      "DIR_END ~/b/c/",
      "SUBDIR_DONE ~/b/",
      "SUBDIRS_END ~/b/",
      "DIR_END ~/b/",
      "SUBDIR_DONE ~/",
      "SUBDIRS_END ~/",  // kvdir000.dat/ is never entered
      "DIR_END ~/",
      "ROOT_END ~/",
      "WALK_END ~/",
  };
  // Only the last 11 events are compared: from the stopping file to the end of the walk.
  EXPECT_EQ(std::vector<std::string>(rec.events.end() - 11, rec.events.end()), native(expected));
}

// Unlike a stop from a file, one at FILES_END still sends SUBDIRS_BEGIN and SUBDIRS_END, with no
// directory entered between them.
TEST_F(WalkTreeTest, StopAtFilesEndStillPairsTheSubdirectoryEvents) {
  rec.stop_at = kvtest::nativePath("FILES_END ~/");
  rec.answer = 5;
  EXPECT_EQ(walk(kv::WALK_SUBDIRS), 5);
  const std::vector<std::string> expected = {"FILES_END ~/", "SUBDIRS_BEGIN ~/", "SUBDIRS_END ~/",
                                             "DIR_END ~/",   "ROOT_END ~/",      "WALK_END ~/"};
  EXPECT_EQ(std::vector<std::string>(rec.events.end() - 6, rec.events.end()), native(expected));
}

// This is the one stop without closing events: not even WALK_END follows. The result 1 can come
// only from the answer, as this tree holds matching files.
TEST_F(WalkTreeTest, StopAtWalkBeginSendsNothingElse) {
  rec.stop_at = kvtest::nativePath("WALK_BEGIN ");
  rec.answer = 1;
  EXPECT_EQ(walk(kv::WALK_SUBDIRS), 1);
  EXPECT_EQ(rec.events, std::vector<std::string>{"WALK_BEGIN "});
}

TEST_F(WalkTest, SymbolicLinkLoopsAreNotEntered) {
  if (!kvtest::haveSymbolicLinks()) GTEST_SKIP() << "symbolic links are not made here";
  makeDir(tmp.file("d"));
  touch(tmp.file("d/kvconfig.dat"));
  ASSERT_TRUE(kvtest::makeSymbolicLink(tmp.path(), tmp.file("d/up")));
  // The target is relative to the link's own directory d, so "../d" leads back to d itself.
  ASSERT_TRUE(kvtest::makeSymbolicLink("../d", tmp.file("d/self")));
  uint32_t count = 0;
  EXPECT_EQ(walk(kv::WALK_SUBDIRS, &count), 0);
  // Following either link would reach kvconfig.dat again and raise the count above 1.
  EXPECT_EQ(count, 1u);
  for (const auto& line : rec.events) EXPECT_EQ(line.find("/up/"), std::string::npos) << line;
  for (const auto& line : rec.events) EXPECT_EQ(line.find("/self/"), std::string::npos) << line;
}

TEST_F(WalkTest, DirectoriesNearThePathLimitArePassedOverAndTold) {
  // A directory is walked only while its path plus "*.*" stays below 250
  // characters; one passed over is told as a place not searched, whether
  // its name is too long to be appended or its path too long to be listed.
  const size_t root_length = rec.root.size();  // with its separator
  // With root and closing separator the three paths have these lengths: fits 245, which is
  // entered, and too_long 246, which is not; far_too_long reaches 250 even without a separator.
  // The letters f, g and h fix the order of the events.
  const std::string fits(250 - 5 - root_length - 1, 'f');
  const std::string too_long(250 - 4 - root_length - 1, 'g');
  const std::string far_too_long(250 - root_length, 'h');
  makeDir(tmp.file(fits));
  makeDir(tmp.file(too_long));
  makeDir(tmp.file(far_too_long));
  EXPECT_EQ(walk(kv::WALK_SUBDIRS), 1);
  const std::vector<std::string> expected = {
      "SUBDIRS_BEGIN ~/",
      "DIR_BEGIN ~/" + fits + "/",
      "FILES_BEGIN ~/" + fits + "/",
      "FILES_END ~/" + fits + "/",
      "DIR_END ~/" + fits + "/",
      "SUBDIR_DONE ~/",
      "DIR_UNSEARCHED ~/" + too_long + "/ (path too long)",
      "SUBDIR_DONE ~/",
      "DIR_UNSEARCHED ~/" + far_too_long + " (path too long)",
      "SUBDIRS_END ~/",
  };
  // Skips the five events before SUBDIRS_BEGIN. In the slice too_long is followed by SUBDIR_DONE,
  // while far_too_long, told without a closing separator, is not.
  EXPECT_EQ(std::vector<std::string>(rec.events.begin() + 5, rec.events.begin() + 15), native(expected));
}

TEST_F(WalkTest, MatchingNamesPastThePathLimitAreTold) {
  // In a directory whose path leaves room for "*.*" but not for a data
  // file's name, the names that match are told, the others are not.
  const size_t root_length = rec.root.size();
  // The directory's path is 239 characters with its separator, so "*.*" fits, but the 11
  // characters of kvbanks.dat make it 250.
  const std::string dir(250 - 11 - root_length - 1, 'd');
  makeDir(tmp.file(dir));
  touch(tmp.file(dir + "/kvbanks.dat"));
  touch(tmp.file(dir + "/notes.txt"));
  uint32_t count = 99;
  // A name that is told as too long is no match for the result or the count.
  EXPECT_EQ(walk(kv::WALK_SUBDIRS, &count), 1);
  EXPECT_EQ(count, 0u);
  const std::string told = kvtest::nativePath("NAME_TOO_LONG ~/" + dir + "/kvbanks.dat (path too long)");
  EXPECT_EQ(std::count(rec.events.begin(), rec.events.end(), told), 1) << ::testing::PrintToString(rec.events);
  for (const auto& line : rec.events) EXPECT_EQ(line.find("notes.txt"), std::string::npos) << line;
}

TEST_F(WalkTest, AMissingRootIsToldAsTheRoot) {
  const std::string root = tmp.file("gone");
  // The walked root is not the fixture's directory here, so the prefix is set anew.
  rec.root = root + kv::pathSeparator();
  // A root that cannot be searched gives the same 1 as an empty one; only the event tells them
  // apart, and it comes between FILES_BEGIN and FILES_END.
  EXPECT_EQ(kv::walkTree(root, PATTERN, kv::WALK_SUBDIRS, Recorder::callback, &rec, nullptr), 1);
  const std::vector<std::string> expected = {
      "WALK_BEGIN ",  "ROOT_BEGIN ~/", "DIR_BEGIN ~/",   "FILES_BEGIN ~/",
      "DIR_UNSEARCHED ~/ (no such directory, root)", "FILES_END ~/", "DIR_END ~/", "ROOT_END ~/",
      "WALK_END ~/",
  };
  EXPECT_EQ(rec.events, native(expected));
}

TEST(MatchName, WalkPatternOfDataFiles) {
  struct Case {
    const char* name;
    bool matches;
  };
  // Letter case does not matter. "?" also takes a dot: kvconfig.x.y fits with "x.y" as the three
  // last characters. kvconfig fails because those three are missing, kvconfig.data because it has
  // four.
  const Case cases[] = {
      {"KVCONFIG.DAT", true}, {"kvbanks.dat", true},   {"kc001y10.bak", true},
      {"kvconfig.x.y", true}, {"kv.dat", false},      {"kvconfig.data", false},
      {"kvconfig", false},     {"kvconfig.da", false}, {"avconfig.dat", false},
      {"kvbanks1.dat", true},  {"kvbanksXYZ.tmp", true},
  };
  for (const auto& c : cases) EXPECT_EQ(kv::matchName(c.name, PATTERN), c.matches) << c.name;
}

TEST(MatchName, WildcardsAndTheEndOfTheName) {
  EXPECT_TRUE(kv::matchName("abc", "abc."));   // a "." matches the end of the name
  EXPECT_TRUE(kv::matchName("abc", "*"));
  EXPECT_TRUE(kv::matchName("a.b", "*.*"));
  // The first "*" takes "ab", the "." matches the end and the last "*" takes nothing.
  EXPECT_TRUE(kv::matchName("ab", "*.*"));
  EXPECT_FALSE(kv::matchName("ab", "ab?"));   // "?" never matches the end
  EXPECT_TRUE(kv::matchName("", ""));
  EXPECT_FALSE(kv::matchName("a", ""));
}

}  // namespace
