// Listings on Windows: the same order as on every system, the attribute
// mask, and the roots of walk mode "*".
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/platform.h"
#include "tests/common/testutil.h"

namespace {

// Collects names in the order findFirst and findNext deliver them, without sorting, so the
// expected lists below test the order as well. The result of findFirst goes to first when it is
// given, because an empty list alone cannot tell a pattern with no match (1) from a directory that
// does not exist (-1).
std::vector<std::string> listed(const std::string& pattern, uint32_t mask, int* first = nullptr) {
  std::vector<std::string> names;
  kv::FindHandlePtr handle;
  kv::DirEntry entry;
  int rc = kv::findFirst(pattern.c_str(), handle, mask, entry);
  if (first != nullptr) *first = rc;
  while (rc == 0) {
    names.emplace_back(entry.name);
    rc = kv::findNext(*handle, entry);
  }
  // This is reached after a failed findFirst too, so findClose has to accept the handle in
  // whatever state that call left it.
  kv::findClose(handle);
  return names;
}

TEST(WindowsListing, SortedIgnoringCaseWithTheMask) {
  kvtest::TempDir tmp;
  for (const char* name : {"b.dat", "_x.dat", "A.dat", "a2.dat", "kc001cpy.dat"}) kvtest::writeFileText(tmp.file(name), "x");
  std::filesystem::create_directory(tmp.file("Sub"));
  kvtest::writeFileText(tmp.file("hidden.dat"), "x");
  ASSERT_TRUE(SetFileAttributesA(tmp.file("hidden.dat").c_str(), FILE_ATTRIBUTE_HIDDEN));

  // The dot sorts before 2, so A.dat precedes a2.dat. The underscore comes last, which holds when
  // letters are folded to upper case (Z is 0x5A, _ is 0x5F) and would fail with lower case. Mask 0
  // leaves out hidden.dat and Sub.
  EXPECT_EQ(listed(tmp.file("*.*"), 0),
            (std::vector<std::string>{"A.dat", "a2.dat", "b.dat", "kc001cpy.dat", "_x.dat"}));
  // The mask adds entries to the plain files and does not select by attribute: the plain ones
  // stay, and the directory sorts among them.
  EXPECT_EQ(listed(tmp.file("*.*"), kv::ATTR_HIDDEN | kv::ATTR_SYSTEM | kv::ATTR_DIRECTORY),
            (std::vector<std::string>{"A.dat", "a2.dat", "b.dat", "hidden.dat", "kc001cpy.dat", "Sub", "_x.dat"}));
  EXPECT_EQ(listed(tmp.file("k??????*"), 0), std::vector<std::string>{"kc001cpy.dat"});
  // The name comes back as the disk spells it, not as the pattern does.
  EXPECT_EQ(listed(tmp.file("KC001CPY.DAT"), 0), std::vector<std::string>{"kc001cpy.dat"});

  int first = 0;
  EXPECT_TRUE(listed(tmp.file("missing.dat"), 0x17, &first).empty());
  EXPECT_EQ(first, 1);
  EXPECT_TRUE(listed(tmp.file("none\\*.*"), 0x17, &first).empty());
  EXPECT_EQ(first, -1);
}

TEST(WindowsListing, EntriesCarryTimeSizeAndAttributes) {
  kvtest::TempDir tmp;
  kvtest::writeFileText(tmp.file("r.dat"), "12345");
  ASSERT_TRUE(SetFileAttributesA(tmp.file("r.dat").c_str(), FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_ARCHIVE));
  kv::FindHandlePtr handle;
  kv::DirEntry entry;
  // Mask 0 still finds a read-only file.
  ASSERT_EQ(kv::findFirst(tmp.file("r.dat").c_str(), handle, 0, entry), 0);
  EXPECT_EQ(entry.size, 5u);
  EXPECT_EQ(entry.attributes, kv::ATTR_READONLY | kv::ATTR_ARCHIVE);
  char date[32];
  std::snprintf(date, sizeof date, "%u/%02u/%02u", entry.day, entry.month, entry.year % 100);
  EXPECT_EQ(date, kvtest::fileDateText(tmp.file("r.dat")));
  kv::findClose(handle);
  // Windows does not delete a read-only file, so the attribute is cleared before the temporary
  // directory goes.
  SetFileAttributesA(tmp.file("r.dat").c_str(), FILE_ATTRIBUTE_NORMAL);
}

TEST(WindowsListing, WalkRootsAreTheFixedAndNetworkDrives) {
  const std::vector<kv::WalkRoot> roots = kv::listWalkRoots();
  ASSERT_FALSE(roots.empty());
  std::vector<std::string> expected;
  const DWORD drives = GetLogicalDrives();
  // Bit d stands for the letter A + d, so bit 2 is C. Counting upwards also gives the order the
  // roots must have.
  for (int d = 0; d < 26; ++d) {
    if (!(drives & (1u << d))) continue;
    const std::string root = std::string(1, char('A' + d)) + ":\\";
    const UINT type = GetDriveTypeA(root.c_str());
    if (type == DRIVE_FIXED || type == DRIVE_REMOTE) expected.push_back(root);
  }
  std::vector<std::string> got;
  for (const auto& root : roots) got.push_back(root.path);
  EXPECT_EQ(got, expected);
  EXPECT_EQ(got.front(), "C:\\");
}

}  // namespace
