// Paths in their POSIX form: parts, selections, joins, full paths and cuts.
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "platform/platform.h"
#include "tests/common/testutil.h"
#include "tests/platform/hook_recorder.h"

namespace {

using kvtest::RecordingHook;

// Checks path handling as work on text: partsOf splits a path by the offsets parsePath returns,
// and further tests select and join parts, build full paths against a temporary current directory,
// and cut results at a size limit. A RecordingHook in scope collects what the platform layer
// reports, so a test can demand silence for results that fit and one call for a cut one.
struct Parts {
  std::string drive, dir, name, ext;
  bool operator==(const Parts&) const = default;
};

// Lets a failed comparison print its parts; the bars keep empty ones visible, so "/PAY/" shows as
// [|/PAY/||].
std::ostream& operator<<(std::ostream& os, const Parts& p) {
  return os << "[" << p.drive << "|" << p.dir << "|" << p.name << "|" << p.ext << "]";
}

// Each part runs from one offset to the next: start, drive_end, dir_end, ext_start, end. For "
// /PAY/kc005cpy.dat  " these are 2, 2, 7, 15 and 19, so the outer spaces fall outside all four
// parts.
Parts partsOf(const std::string& path) {
  kv::PathParts p = kv::parsePath(path);
  EXPECT_EQ(p.drive_end, p.start) << "no drives here";
  return {path.substr(p.start, p.drive_end - p.start), path.substr(p.drive_end, p.dir_end - p.drive_end),
          path.substr(p.dir_end, p.ext_start - p.dir_end), path.substr(p.ext_start, p.end - p.ext_start)};
}

// Makes a directory current for one test and puts the old one back.
class InDirectory {
 public:
  explicit InDirectory(const std::string& dir) {
    char buffer[4096];
    old_ = getcwd(buffer, sizeof buffer);
    EXPECT_EQ(chdir(dir.c_str()), 0);
    // Asked again after the change, since the system may spell the directory differently from dir,
    // as when the path goes through a symbolic link. Expected paths must be built from current().
    current_ = getcwd(buffer, sizeof buffer);
  }
  // Runs even when an ASSERT leaves the test early. Declared after a TempDir, it is destroyed
  // first, so the process has already left that directory.
  ~InDirectory() { (void)!chdir(old_.c_str()); }
  const std::string& current() const { return current_; }

 private:
  std::string old_, current_;
};

TEST(Paths, PartsOfAPath) {
  struct Case {
    const char* path;
    Parts expect;
  };
  const Case cases[] = {
      {"  /PAY/kc005cpy.dat  ", {"", "/PAY/", "kc005cpy", ".dat"}},  // spaces belong to no part
      {"kc005cpy.dat", {"", "", "kc005cpy", ".dat"}},
      {"/PAY.OLD/kc005cpy", {"", "/PAY.OLD/", "kc005cpy", ""}},  // a dot in a directory is no extension
      {"/PAY/", {"", "/PAY/", "", ""}},
      {"/", {"", "/", "", ""}},
      {"..", {"", "..", "", ""}},  // "." and ".." belong to the directory
      {"/PAY/.", {"", "/PAY/.", "", ""}},
      {"a/..", {"", "a/..", "", ""}},
      {"/PAY/..old.dat", {"", "/PAY/", "..old.dat", ""}},
      {"/PAY/.profile", {"", "/PAY/", ".profile", ""}},
      {".profile", {"", "", "", ".profile"}},  // at the very start the dot begins the extension
      {"/PAY/a.b.c", {"", "/PAY/", "a.b", ".c"}},
      {"C:\\PAY\\kc005cpy.dat", {"", "", "C:\\PAY\\kc005cpy", ".dat"}},  // "\" and ":" are ordinary
      {"", {"", "", "", ""}},
      {"   ", {"", "", "", ""}},
  };
  for (const Case& c : cases) EXPECT_EQ(partsOf(c.path), c.expect) << "path '" << c.path << "'";
}

TEST(Paths, SelectAndJoin) {
  RecordingHook hook;
  struct Select {
    const char* path;
    unsigned selection;
    const char* expect;
  };
  // A directory selected without a name loses its last separator, except for the root, which would
  // otherwise become empty. With a name after it the separator stays.
  const Select selections[] = {
      {"/PAY/kc005cpy.dat", kv::PATH_DRIVE | kv::PATH_DIR, "/PAY"},
      {"/kc005cpy.dat", kv::PATH_DRIVE | kv::PATH_DIR, "/"},
      {"/", kv::PATH_DRIVE | kv::PATH_DIR, "/"},
      {"kc005cpy.dat", kv::PATH_DRIVE | kv::PATH_DIR, ""},
      {"/PAY/kc005cpy.dat", kv::PATH_NAME | kv::PATH_EXT, "kc005cpy.dat"},
      {"/PAY/kc005cpy.dat", kv::PATH_NAME, "kc005cpy"},
      {"/PAY/kc005cpy.dat", kv::PATH_EXT, ".dat"},
      {"/PAY/kc005cpy.dat", kv::PATH_DIR | kv::PATH_NAME, "/PAY/kc005cpy"},
      {" /PAY/kc005cpy.dat ", 15, "/PAY/kc005cpy.dat"},
  };
  for (const Select& s : selections) {
    EXPECT_EQ(kv::selectPathParts(s.path, s.selection), s.expect) << s.path << " selection " << s.selection;
  }
  struct Join {
    const char* dir;
    const char* name;
    const char* expect;
  };
  // One separator stands between the two whether both sides, one or neither brings it. An empty
  // directory adds none, so a relative name stays relative.
  const Join joins[] = {
      {"/PAY", "kc005cpy.dat", "/PAY/kc005cpy.dat"},
      {"/PAY/", "/kc005cpy.dat", "/PAY/kc005cpy.dat"},
      {"", "x", "x"},
      {"/", "x", "/x"},
      {"/PAY", "", "/PAY/"},  // a directory to list: with its separator
      {"/PAY", "sub/kc.dat", "/PAY/sub/kc.dat"},
  };
  for (const Join& j : joins) EXPECT_EQ(kv::joinPath(j.dir, j.name), j.expect) << j.dir << " + " << j.name;
  EXPECT_TRUE(RecordingHook::calls().empty());
}

TEST(Paths, FullPathResolvesDotsAsText) {
  kvtest::TempDir temp;
  std::string pay = temp.path() + "/PAY";
  ASSERT_EQ(mkdir(pay.c_str(), 0755), 0);
  InDirectory in(pay);
  const std::string cwd = in.current();
  // Works because cwd lies at least two levels deep; directly below the root this would give an
  // empty string instead of "/".
  const std::string parent = cwd.substr(0, cwd.rfind('/'));
  struct Case {
    std::string path, expect;
  };
  // Each ".." removes the component before it and is dropped at the root. In "nothere/../../x" the
  // first removes nothere and the second removes PAY, which leaves parent + "/x".
  const Case cases[] = {
      {"kc005cpy.dat", cwd + "/kc005cpy.dat"},
      {"/pay/./data/../kc005cpy.dat", "/pay/kc005cpy.dat"},  // letter case kept
      {"..", parent},
      {"/..", "/"},
      {"/../../x", "/x"},
      {"", cwd},
      {".", cwd},
      {"./", cwd},
      {"//a///b//", "/a/b"},
      {"/", "/"},
      {"nothere/../../x", parent + "/x"},  // text only: no directory need exist
      {"  sub/.hidden/..x  ", cwd + "/sub/.hidden/..x"},
      {"a\\b", cwd + "/a\\b"},
  };
  RecordingHook hook;
  for (const Case& c : cases) {
    // Starts filled, so a result appended to old content, or never written, fails the comparison.
    std::string out = "junk";
    ASSERT_TRUE(kv::fullPath(c.path, out)) << c.path;
    EXPECT_EQ(out, c.expect) << "path '" << c.path << "'";
  }
  EXPECT_TRUE(RecordingHook::calls().empty());
}

TEST(Paths, LongResultsAreCutAndTold) {
  std::string long_dir = "/" + std::string(299, 'd');
  std::string path = long_dir + "/kc005cpy.dat";
  {
    RecordingHook hook;
    // The limit counts a terminator: 251 leaves 250 characters, all from the 300 of long_dir.
    std::string cut = kv::selectPathParts(path, kv::PATH_DRIVE | kv::PATH_DIR, 251);
    EXPECT_EQ(cut, long_dir.substr(0, 250));
    ASSERT_EQ(RecordingHook::calls().size(), 1u);
    EXPECT_EQ(RecordingHook::calls()[0].op, kv::OP_PATH_TRUNCATED);
    // The hook is given the text already cut, not the full path.
    EXPECT_EQ(RecordingHook::calls()[0].path, cut);
  }
  {
    RecordingHook hook(/*repeats=*/5);  // a repeat cannot make it fit: asked once
    // A limit of 8 leaves seven characters, which ends the result inside the name.
    EXPECT_EQ(kv::joinPath("/PAY", "kc005cpy.dat", 8), "/PAY/kc");
    EXPECT_EQ(RecordingHook::calls().size(), 1u);
  }
  {
    RecordingHook hook;
    std::string out;
    ASSERT_TRUE(kv::fullPath(path, out));
    // Without a limit argument fullPath also stops at 250 characters, and still returns true.
    EXPECT_EQ(out, path.substr(0, 250));
    EXPECT_EQ(RecordingHook::calls().size(), 1u);
    // A result that fits exactly is not cut.
    EXPECT_EQ(kv::joinPath("/ab", "c", 6), "/ab/c");
    // Five characters and the terminator make exactly 6, so the count stays at the one call from
    // fullPath.
    EXPECT_EQ(RecordingHook::calls().size(), 1u);
  }
}

}  // namespace
