// The Windows path functions: drives, both separators, the current
// directory of each drive, roots that keep their separator.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cctype>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "platform/platform.h"
#include "tests/common/testutil.h"
#include "tests/platform/hook_recorder.h"

namespace {

// Tables of Windows paths are run through parsing, part selection, joining, comparison and
// expansion to a full path, and the results are compared as text. The parsing test cuts a path
// into these four strings, so that a wrong boundary shows up as readable text. Expansion depends
// on the process's current directory, so those tests share a fixture that moves into a known
// directory and back out afterwards. Failures and cut results are checked through a recording
// hook.
struct Parts {
  std::string drive, dir, name, ext;
};

// The offsets are cut as half-open ranges, each part starting where the one before it ends. Blanks
// around the path lie outside start and end, so they appear in no part.
Parts partsOf(const std::string& path) {
  const kv::PathParts p = kv::parsePath(path);
  return {path.substr(p.start, p.drive_end - p.start), path.substr(p.drive_end, p.dir_end - p.drive_end),
          path.substr(p.dir_end, p.ext_start - p.dir_end), path.substr(p.ext_start, p.end - p.ext_start)};
}

TEST(WindowsPaths, PartsOfAPath) {
  // A dot inside a directory name starts no extension, and a final .. belongs to the directory. A
  // leading dot starts the extension only when the name stands alone: .profile is all extension,
  // but after a drive or directory it is all name.
  const struct {
    const char* path;
    Parts parts;
  } cases[] = {
      {"  C:\\PAY\\kc005cpy.dat  ", {"C:", "\\PAY\\", "kc005cpy", ".dat"}},
      {"C:kc005cpy.dat", {"C:", "", "kc005cpy", ".dat"}},
      {"C:\\PAY.OLD\\kc005cpy", {"C:", "\\PAY.OLD\\", "kc005cpy", ""}},
      {"c:/pay/kc005cpy.dat", {"c:", "/pay/", "kc005cpy", ".dat"}},
      {"C:\\pay/sub\\x", {"C:", "\\pay/sub\\", "x", ""}},
      {"\\\\server\\share\\f.dat", {"", "\\\\server\\share\\", "f", ".dat"}},
      {"C:\\", {"C:", "\\", "", ""}},
      {"C:..", {"C:", "..", "", ""}},
      {"C:\\x\\..", {"C:", "\\x\\..", "", ""}},
      {".profile", {"", "", "", ".profile"}},
      {"C:\\x\\.profile", {"C:", "\\x\\", ".profile", ""}},
      {"C:.profile", {"C:", "", ".profile", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const Parts got = partsOf(c.path);
    EXPECT_EQ(got.drive, c.parts.drive);
    EXPECT_EQ(got.dir, c.parts.dir);
    EXPECT_EQ(got.name, c.parts.name);
    EXPECT_EQ(got.ext, c.parts.ext);
  }
}

TEST(WindowsPaths, SelectedPartsAndJoins) {
  constexpr unsigned DRIVE_DIR = kv::PATH_DRIVE | kv::PATH_DIR;
  constexpr unsigned NAME_EXT = kv::PATH_NAME | kv::PATH_EXT;
  EXPECT_EQ(kv::selectPathParts("C:\\PAY\\kc005cpy.dat", DRIVE_DIR), "C:\\PAY");
  EXPECT_EQ(kv::selectPathParts("C:\\kc005cpy.dat", DRIVE_DIR), "C:\\");
  EXPECT_EQ(kv::selectPathParts("C:\\PAY\\", DRIVE_DIR), "C:\\PAY");
  EXPECT_EQ(kv::selectPathParts("C:pay", DRIVE_DIR), "C:");
  EXPECT_EQ(kv::selectPathParts("kc005cpy.dat", DRIVE_DIR), "");
  EXPECT_EQ(kv::selectPathParts("C:\\PAY\\kc005cpy.dat", NAME_EXT), "kc005cpy.dat");
  EXPECT_EQ(kv::selectPathParts("C:\\PAY\\*", NAME_EXT), "*");

  EXPECT_EQ(kv::joinPath("C:\\PAY", "kc005cpy.dat"), "C:\\PAY\\kc005cpy.dat");
  EXPECT_EQ(kv::joinPath("C:\\PAY\\", "\\kc005cpy.dat"), "C:\\PAY\\kc005cpy.dat");
  EXPECT_EQ(kv::joinPath("C:/PAY/", "x"), "C:/PAY/x");
  // No separator is put after a bare drive: C:\x would name the root, not the drive's current
  // directory.
  EXPECT_EQ(kv::joinPath("C:", "x"), "C:x");
  EXPECT_EQ(kv::joinPath("C:\\PAY", "D:\\x"), "C:\\PAY\\x");  // the name's drive is left out
  EXPECT_EQ(kv::joinPath("", "x"), "x");

  EXPECT_EQ(kv::shownDirectory("C:\\"), "C:\\");
  EXPECT_EQ(kv::shownDirectory("\\"), "\\");
  EXPECT_EQ(kv::shownDirectory("C:\\PAY\\"), "C:\\PAY");
  EXPECT_EQ(kv::shownDirectory("C:/PAY/"), "C:/PAY");
  EXPECT_EQ(kv::shownDirectory("C:\\PAY"), "C:\\PAY");
  EXPECT_EQ(kv::pathNameStart("C:kc005cpy.dat"), 2u);
  // The last separator of either kind counts: the slash is at index 4, so the name starts at 5.
  EXPECT_EQ(kv::pathNameStart("C:\\a/b.dat"), 5u);
  EXPECT_TRUE(kv::isPathSeparator('/'));
  EXPECT_TRUE(kv::isPathSeparator('\\'));
  EXPECT_EQ(kv::pathSeparator(), '\\');
}

TEST(WindowsPaths, OnePlaceWhateverTheLetterCaseOfItsPath) {
  const struct {
    const char *a, *b;
    bool same;
  } cases[] = {
      {"C:\\Pay", "C:\\Pay", true},       {"C:\\Pay", "c:\\pAY", true},
      {"D:\\BUREAU\\Pay", "d:\\bureau\\pay", true},
      {"C:\\Pay", "C:\\Pay2", false},     {"C:\\Pay", "D:\\Pay", false},
      {"C:\\Pay\\", "C:\\Pay", false},  // a trailing separator is kept as named
      {"C:\\\xC4", "C:\\\xE4", false},  // only ASCII letters, as data file names are matched
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " " + c.b);
    EXPECT_EQ(kv::samePath(c.a, c.b), c.same);
  }
}

TEST(WindowsPaths, ALongResultIsCutAndReported) {
  kvtest::RecordingHook hook;
  const std::string long_dir = "C:\\" + std::string(300, 'd') + "\\x.dat";
  const std::string got = kv::selectPathParts(long_dir, kv::PATH_DRIVE | kv::PATH_DIR);
  EXPECT_EQ(got.size(), 250u);
  ASSERT_EQ(hook.calls().size(), 1u);
  EXPECT_EQ(hook.calls()[0].op, kv::OP_PATH_TRUNCATED);
  EXPECT_EQ(hook.calls()[0].path, got);
}

// Runs in a directory PAY under a temporary directory of drive C (wine's
// temporary directory is there), and puts the directory of before back.
class FullPathTest : public ::testing::Test {
 protected:
  // The old directory is saved before the move, so TearDown can return to it. The new one is read
  // back from the system because expected results are compared letter by letter.
  void SetUp() override {
    char before[MAX_PATH + 1] = {};
    GetCurrentDirectoryA(sizeof before, before);
    before_ = before;
    pay_ = tmp_.file("PAY");
    std::filesystem::create_directory(pay_);
    ASSERT_TRUE(SetCurrentDirectoryA(pay_.c_str()));
    char now[MAX_PATH + 1] = {};
    GetCurrentDirectoryA(sizeof now, now);
    pay_ = now;  // as the system spells it
    parent_ = pay_.substr(0, pay_.rfind('\\'));
  }
  // Windows does not delete a directory that is a process's current one, so the test must leave
  // PAY before the temporary directory can be removed.
  void TearDown() override { SetCurrentDirectoryA(before_.c_str()); }

  std::string full(const std::string& path) {
    std::string out;
    EXPECT_TRUE(kv::fullPath(path, out)) << path;
    return out;
  }

  kvtest::TempDir tmp_;
  std::string before_, pay_, parent_;
};

TEST_F(FullPathTest, RelativeAndDriveRelativePaths) {
  // The table writes C: into its expected results, and rows such as C:pay count on PAY being that
  // drive's current directory.
  ASSERT_EQ(std::toupper(pay_[0]), 'C');
  // In C:\x\..\..\y the first .. removes x, the second has nothing left to remove at the root, and
  // y gives C:\y. Three dots are an ordinary name and stay.
  const struct {
    std::string path, full;
  } cases[] = {
      {"kc005cpy.dat", pay_ + "\\kc005cpy.dat"},
      {"..", parent_},
      {".", pay_},
      {"sub\\..\\x", pay_ + "\\x"},
      {"C:pay", pay_ + "\\pay"},
      {"c:pay", pay_ + "\\pay"},
      {"C:", pay_},
      {"c:/pay/./data/../kc005cpy.dat", "C:\\pay\\kc005cpy.dat"},
      {"C:\\..", "C:\\"},
      {"C:\\", "C:\\"},
      {"\\", "C:\\"},
      {"/x/y", "C:\\x\\y"},
      {"C:\\x\\..\\..\\y", "C:\\y"},
      {"C:\\PAY\\", "C:\\PAY\\"},  // a trailing separator stays
      {"C:\\x\\.", "C:\\x"},
      {"C:\\x\\...", "C:\\x\\..."},
      {"\\\\server\\share\\file", "\\\\server\\share\\file"},
      {"  kc005cpy.dat  ", pay_ + "\\kc005cpy.dat"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(full(c.path), c.full) << c.path;
  }
}

TEST_F(FullPathTest, EachDriveKeepsItsOwnCurrentDirectory) {
  // Drive Z (wine's view of the host's root): its current directory is the
  // one the system keeps for it, not drive C's.
  std::string z;
  ASSERT_TRUE(kv::fullPath("Z:", z));
  EXPECT_EQ(z.substr(0, 3), "Z:\\");
  // The directory kept for Z may be its root, which already ends in a separator, so one is added
  // only when it is absent.
  EXPECT_EQ(full("Z:x"), z + (z.back() == '\\' ? "" : "\\") + "x");
  // Asking for drive Z leaves the current directory as it was.
  char now[MAX_PATH + 1] = {};
  GetCurrentDirectoryA(sizeof now, now);
  EXPECT_EQ(std::string(now), pay_);
}

TEST_F(FullPathTest, ADriveThatCannotBeHadFailsThroughTheHook) {
  kvtest::RecordingHook hook;
  std::string out;
  // No drive is named by a digit; a missing drive's directory cannot be had.
  EXPECT_FALSE(kv::fullPath("1:x", out));
  DWORD drives = GetLogicalDrives();
  int missing = -1;
  // Bit 0 stands for A. Counting down leaves the lowest free letter: with only C and Z in use,
  // missing ends as 0 and the path is A:x.
  for (int d = 25; d >= 0; --d)
    if (!(drives & (1u << d))) missing = d;
  ASSERT_GE(missing, 0);
  const std::string path = std::string(1, char('A' + missing)) + ":x";
  EXPECT_FALSE(kv::fullPath(path, out)) << path;
  // Only the last call is examined, so it does not matter whether the digit drive was reported
  // too.
  ASSERT_FALSE(hook.calls().empty());
  EXPECT_EQ(hook.calls().back().op, kv::OP_GET_DRIVE_DIRECTORY);
  // The hook numbers drives from 1, so A, index 0 here, is reported as 1.
  EXPECT_EQ(hook.calls().back().drive, uint32_t(missing + 1));
}

}  // namespace
