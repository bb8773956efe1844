// A check never changes a data file: after full runs over a directory of
// clean and damaged files, every file has the same bytes and the same
// modification time, and nothing is left beside them (no lock files).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tests/common/testutil.h"

namespace {

struct Snapshot {
  std::vector<uint8_t> bytes;
  int64_t mtime_ns = 0;
  mode_t mode = 0;
};

std::map<std::string, Snapshot> snapshot(const std::string& dir) {
  std::map<std::string, Snapshot> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    struct stat st {};
    EXPECT_EQ(stat(entry.path().c_str(), &st), 0);
    Snapshot s;
    s.bytes = kvtest::readFileBytes(entry.path());
    s.mtime_ns = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    s.mode = st.st_mode;
    files[entry.path().string()] = std::move(s);
  }
  return files;
}

TEST(ReadOnly, FullRunsLeaveEveryDataFileAsItWas) {
  kvtest::TempDir data;
  kvtest::TempDir work;
  ASSERT_EQ(kvtest::runKvwrite({"sample", data.path()}).status, 0);
  const auto before = snapshot(data.path());
  ASSERT_GT(before.size(), 10u);

  // Every check, every summary, a tree walk and an explicit file argument.
  const std::vector<std::vector<std::string>> runs = {
      {"-x", "-s2", "-e", data.path()},
      {"-l5", data.path() + "/*"},
      {"-b", data.path(), "1-999", "bank", "config", "system"},
  };
  for (const auto& args : runs) {
    auto r = kvtest::runKvcheck(args, work.path());
    EXPECT_EQ(r.status, 1) << "the sample holds damaged files";
  }

  const auto after = snapshot(data.path());
  ASSERT_EQ(after.size(), before.size()) << "files were added or removed beside the data files";
  for (const auto& [path, was] : before) {
    auto it = after.find(path);
    ASSERT_NE(it, after.end()) << path;
    EXPECT_EQ(it->second.bytes, was.bytes) << path;
    EXPECT_EQ(it->second.mtime_ns, was.mtime_ns) << path;
    EXPECT_EQ(it->second.mode, was.mode) << path;
  }
  // The error file was the run's own and is gone again.
  EXPECT_FALSE(kvtest::fileExists(work.file("duvirav.err")));
}

TEST(ReadOnly, DataFilesWithoutWritePermissionAreChecked) {
  kvtest::TempDir data;
  kvtest::TempDir work;
  ASSERT_EQ(kvtest::runKvwrite({"file", "bank", data.file("kvbanks.dat")}).status, 0);
  ASSERT_EQ(chmod(data.file("kvbanks.dat").c_str(), 0444), 0);
  auto r = kvtest::runKvcheck({data.path()}, work.path());
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("No errors found."), std::string::npos) << r.out;
}

}  // namespace
