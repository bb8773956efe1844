/*
 * Checks the mapping between a file's numeric description (kind, company, number, extension) and
 * its short name in both directions, then the joining of that name to a directory. Tables of
 * literal names fix the rules for classifying and for building, and a round trip feeds built names
 * back to the classifier, so the two must agree on how a year becomes two digits. The path tests
 * add separators, blanks and a size limit, where an empty string is the sign of failure. No state
 * passes from one test to the next.
 */
#include "core/naming.h"

#include <gtest/gtest.h>

#include "platform/platform.h"

#include <string>

namespace {

using kv::FileClass;

// One row of the table: a name and the four values expected for it. Company and number are 0 where
// the name carries none.
struct Recognised {
  const char* name;
  uint32_t kind, extension, company, number;
};

TEST(ClassifyFileName, RecognisesDataFileNames) {
  const Recognised cases[] = {
      {"KVCONFIG.DAT", 1, 1, 0, 0},
      {"kvconfig.dat", 1, 1, 0, 0},
      {"kvConfig.Dat", 1, 1, 0, 0},
      {"kvconfig", 1, 4, 0, 0},
      {"kvconfig.", 1, 4, 0, 0},
      {"kvsystem.tmp", 2, 3, 0, 0},
      {"kc005cpy.bak", 3, 2, 5, 0},
      {"KC999CPY.DAT", 3, 1, 999, 0},
      {"kc012y09.dat", 4, 1, 12, 109},
      {"kc012y92.dat", 4, 1, 12, 92},
      {"kc012y00.dat", 4, 1, 12, 100},
      {"kc012y23.dat", 4, 1, 12, 123},
      {"kvrep001.dat", 5, 1, 0, 1},
      {"kvrep999.dat", 5, 1, 0, 999},
      {"kvtext02.dat", 6, 1, 0, 2},
      {"kvbanks.dat", 7, 1, 0, 0},
      {"kvbanks", 7, 4, 0, 0},
      {"kvd09999.dat", 8, 1, 0, 9999},
      {"kvx00000.dat", 9, 1, 0, 0},
      {"kvprin99.dat", 10, 1, 0, 99},
      {"kvcol000.dat", 11, 1, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starting from 99 exposes a field that a successful call leaves unwritten, for instance where
    // a row expects company 0.
    FileClass out{99, 99, 99, 99};
    ASSERT_TRUE(kv::classifyFileName(c.name, &out));
    EXPECT_EQ(out.kind, c.kind);
    EXPECT_EQ(out.extension, c.extension);
    EXPECT_EQ(out.company, c.company);
    EXPECT_EQ(out.number, c.number);
  }
}

TEST(ClassifyFileName, RejectsOtherNamesAndWritesNothing) {
  const char* cases[] = {
      "kvconfig.old",   // unknown extension
      "kvconfig.data",  // extension too long
      "kvconfig.dat.x",
      "kc000cpy.dat",   // company 0
      "kcabccpy.dat",   // "?" wants digits
      "kc012y50.dat",   // tax years 24 to 91 are not valid
      "kc012y91.dat",
      "kc012y24.dat",
      "kvtext03.dat",   // kind 6 allows only 1 and 2
      "kvtext00.dat",
      "kvprin00.dat",   // kind 10 starts at 1
      "kvrep000.dat",
      "kvd00000.dat",
      "kvbanks1.dat",   // base too long for the bank pattern
      "kc005cpyx.dat",
      "kc05cpy.dat",
      "kvconf.dat",
      "k",
      "",
      ".dat",
      "xvconfig.dat",
      "k??????*.???",   // search patterns are never matched
      "kc005???.dat",
  };
  for (const char* name : cases) {
    SCOPED_TRACE(name);
    // On failure the result must stay as the caller left it, so all four marks of 99 have to
    // survive the call.
    FileClass out{99, 99, 99, 99};
    EXPECT_FALSE(kv::classifyFileName(name, &out));
    EXPECT_EQ(out.kind, 99u);
    EXPECT_EQ(out.extension, 99u);
    EXPECT_EQ(out.company, 99u);
    EXPECT_EQ(out.number, 99u);
  }
}

// The result pointer is optional: with null the call still gives its verdict, for a valid year
// (10) and for an invalid one (50).
TEST(ClassifyFileName, AcceptsNoResultPlace) {
  EXPECT_TRUE(kv::classifyFileName("kc005y10.dat", nullptr));
  EXPECT_FALSE(kv::classifyFileName("kc005y50.dat", nullptr));
}

TEST(BuildFileName, BuildsNamesAndSearchPatterns) {
  struct Case {
    uint32_t kind, company, number, extension;
    const char* name;
  };
  const Case cases[] = {
      {0, 0, 0, 0, "k??????*.???"},
      {0, 7, 0, 1, "kc007???.dat"},
      {1, 0, 0, 1, "kvconfig.dat"},
      {3, 5, 0, 1, "kc005cpy.dat"},
      {4, 5, 110, 1, "kc005y10.dat"},
      {4, 5, 95, 1, "kc005y95.dat"},
      {4, 5, 100, 1, "kc005y00.dat"},
      {4, 5, 0, 1, "kc005y??.dat"},
      {5, 0, 12, 1, "kvrep012.dat"},
      {7, 0, 0, 1, "kvbanks.dat"},
      {7, 0, 0, 4, "kvbanks"},
      {2, 0, 0, 3, "kvsystem.tmp"},
      {3, 0, 0, 1, "kc???cpy.dat"},  // no company: the pattern stays
      {1, 0, 1, 1, "kvconfig.dat"},  // a number is ignored by unnumbered kinds
      {6, 0, 2, 2, "kvtext02.bak"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(kv::buildFileName(c.kind, c.company, c.number, c.extension), c.name);
  }
}

TEST(BuildFileName, RoundTripsThroughClassification) {
  // These are the years that two digits can tell apart: 92 to 99 stand for themselves and 00 to 23
  // mean 100 to 123. Year 99 travels as "y99", year 100 as "y00".
  for (uint32_t year = 92; year <= 123; ++year) {
    const std::string name = kv::buildFileName(4, 42, year, 1);
    FileClass out;
    ASSERT_TRUE(kv::classifyFileName(name, &out)) << name;
    EXPECT_EQ(out.kind, 4u);
    EXPECT_EQ(out.company, 42u);
    EXPECT_EQ(out.number, year);
  }
}

TEST(BuildFilePath, JoinsDirectoryAndName) {
  // The separator added is the system's ("/" on POSIX, "\" on Windows).
  const std::string sep(1, kv::pathSeparator());
  EXPECT_EQ(kv::buildFilePath(3, 5, 0, 1, "/data/pay"), "/data/pay" + sep + "kc005cpy.dat");
  EXPECT_EQ(kv::buildFilePath(3, 5, 0, 1, "/data/pay/"), "/data/pay/kc005cpy.dat");
  EXPECT_EQ(kv::buildFilePath(1, 0, 0, 1, "/"), "/kvconfig.dat");
  // Blanks around the directory are dropped before joining, so a directory of blanks only counts
  // as none and gets no separator.
  EXPECT_EQ(kv::buildFilePath(1, 0, 0, 1, "  /data  "), "/data" + sep + "kvconfig.dat");
  EXPECT_EQ(kv::buildFilePath(1, 0, 0, 1, ""), "kvconfig.dat");
  EXPECT_EQ(kv::buildFilePath(1, 0, 0, 1, "   "), "kvconfig.dat");
  if (kv::isPathSeparator('\\')) {
    EXPECT_EQ(kv::buildFilePath(1, 0, 0, 1, "dir\\"), "dir\\kvconfig.dat");
    EXPECT_EQ(kv::buildFilePath(1, 0, 0, 1, "C:"), "C:kvconfig.dat");  // drive-relative
  } else {
    // "\" is an ordinary character of a name here: a separator is still added.
    EXPECT_EQ(kv::buildFilePath(1, 0, 0, 1, "dir\\"), "dir\\/kvconfig.dat");
  }
}

TEST(BuildFilePath, FailsWhenTheNameDoesNotFit) {
  // 250 characters at most, and at least 13 of room for the name: a
  // directory of 237 characters and its "/" leave exactly 13.
  const std::string dir237(237, 'd');
  const std::string path = kv::buildFilePath(1, 0, 0, 1, dir237);
  EXPECT_EQ(path, dir237 + kv::pathSeparator() + "kvconfig.dat");
  EXPECT_EQ(path.size(), 250u);
  EXPECT_EQ(kv::buildFilePath(1, 0, 0, 1, std::string(238, 'd')), "");
  EXPECT_EQ(kv::buildFilePath(1, 0, 0, 1, std::string(400, 'd')), "");
  // With a buffer of its own size.
  EXPECT_EQ(kv::buildFilePath(7, 0, 0, 1, "/d", 16), std::string("/d") + kv::pathSeparator() + "kvbanks.dat");
  // "/d" and its separator take 3 of the 15, leaving 12, one short of the 13 demanded. The call
  // fails although "kvbanks.dat" has just 11 characters: the room needed does not depend on the
  // actual name.
  EXPECT_EQ(kv::buildFilePath(7, 0, 0, 1, "/d", 15), "");
  EXPECT_EQ(kv::buildFilePath(7, 0, 0, 1, "/d", 0), "");
}

}  // namespace
