// A check never changes a data file: after full runs over a directory of
// clean and damaged files, every file has the same bytes and the same
// modification time, and nothing is left beside them (no lock files).
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tests/common/testutil.h"

namespace {

namespace fs = std::filesystem;

struct Snapshot {
  std::vector<uint8_t> bytes;
  fs::file_time_type written;
  fs::perms permissions = fs::perms::none;
};

std::map<std::string, Snapshot> snapshot(const std::string& dir) {
  std::map<std::string, Snapshot> files;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    Snapshot s;
    s.bytes = kvtest::readFileBytes(entry.path().string());
    s.written = fs::last_write_time(entry.path());
    s.permissions = fs::status(entry.path()).permissions();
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
      {"-l5", data.file("*")},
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
    EXPECT_TRUE(it->second.written == was.written) << path;
    EXPECT_EQ(it->second.permissions, was.permissions) << path;
  }
  // The error file was the run's own and is gone again.
  EXPECT_FALSE(kvtest::fileExists(work.file("duvirav.err")));
}

TEST(ReadOnly, DataFilesWithoutWritePermissionAreChecked) {
  kvtest::TempDir data;
  kvtest::TempDir work;
  ASSERT_EQ(kvtest::runKvwrite({"file", "bank", data.file("kvbanks.dat")}).status, 0);
  // Read-only for everybody (on Windows: the read-only attribute).
  fs::permissions(data.file("kvbanks.dat"), fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                  fs::perm_options::remove);
  auto r = kvtest::runKvcheck({data.path()}, work.path());
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("No errors found."), std::string::npos) << r.out;
  // Writable again, so that the directory can be removed on every system.
  fs::permissions(data.file("kvbanks.dat"), fs::perms::owner_write, fs::perm_options::add);
}

}  // namespace
