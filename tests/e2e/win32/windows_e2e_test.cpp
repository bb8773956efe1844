// kvcheck.exe as a Windows user meets it: text-mode output, the usage and
// search list in the Windows path form, and company locks held through
// share modes, never left behind.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/common/testutil.h"

namespace {

using Lines = std::vector<std::string>;

bool hasLine(const std::string& text, const std::string& line) {
  const Lines lines = kvtest::splitLines(text);
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Every line feed is preceded by a carriage return, and there is at least one.
bool allLinesEndInCrLf(const std::string& text) {
  size_t feeds = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\n') continue;
    ++feeds;
    if (i == 0 || text[i - 1] != '\r') return false;
  }
  return feeds > 0;
}

Lines lockFilesIn(const std::string& dir) {
  Lines found;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::string ext = entry.path().extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(), ::toupper);
    if (ext == ".LKF") found.push_back(entry.path().filename().string());
  }
  return found;
}

class WindowsEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(kvtest::runKvwrite({"sample", sample}).status, 0); }
  kvtest::TempDir tmp;
  std::string sample = tmp.file("sample");
};

TEST_F(WindowsEndToEnd, OutputAndTheErrorFileAreText) {
  const std::string error_file = tmp.file("errors.txt");
  const auto r = kvtest::runKvcheck({"-e" + error_file, sample}, tmp.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(allLinesEndInCrLf(r.out));
  EXPECT_TRUE(allLinesEndInCrLf(r.err));  // the error lines, on redirected standard error
  const std::string errors = kvtest::readFileText(error_file);
  EXPECT_TRUE(allLinesEndInCrLf(errors));
  EXPECT_TRUE(hasLine(errors, "ERROR FILE0001: " + sample + "\\kc003cpy.dat error sequence found at 038Fh, 12 bytes."))
      << errors;
  // Without -e file the error file is made in the current directory and removed.
  EXPECT_FALSE(kvtest::fileExists(tmp.file("duvirav.err")));
  EXPECT_TRUE(lockFilesIn(sample).empty());
}

TEST_F(WindowsEndToEnd, UsageAndSearchListInTheWindowsForm) {
  const auto usage = kvtest::runKvcheck({}, tmp.path());
  EXPECT_EQ(usage.status, 1);
  EXPECT_TRUE(hasLine(usage.out, "path = dir, dir\\*, *  Search 'dir', 'dir' and all sub-dirs, or everywhere."))
      << usage.out;

  const auto r = kvtest::runKvcheck({"-h", "-l2", "-v0", "sample\\*", "sample/", "C:\\", "nowhere\\..\\sample", "1"},
                                    tmp.path());
  const Lines expected = {
      "Korvanta File Check Utility. Version 1.41 (Win32) (Feb 26 2011)",
      "Checks the payroll data files for damage, page by page and record by record.",
      "",
      "Searching `" + sample + "' and all sub-directories for:",
      "    All Korvanta files",
      "",
      "Searching `" + sample + "\\' for:",
      "    All Korvanta files",
      "",
      "Searching `C:\\' for:",
      "    All Korvanta files",
      "",
      "Searching `" + sample + "' for:",
      "    Company 1",
      "",
  };
  const Lines got = kvtest::splitLines(r.out);
  ASSERT_GE(got.size(), expected.size()) << r.out;
  EXPECT_EQ(Lines(got.begin(), got.begin() + long(expected.size())), expected);
  EXPECT_TRUE(hasLine(r.out, sample)) << r.out;  // the directory heading, without a trailing separator
}

// Windows names a directory whatever the letter case of its path: two
// spellings of one are one search entry, and one result directory, shown
// as first spelt.
TEST_F(WindowsEndToEnd, SpellingsOfOneDirectoryAreOnePlace) {
  ASSERT_EQ(kvtest::runKvwrite({"sample", tmp.file("Pay")}).status, 0);
  const auto spec = kvtest::runKvcheck({"-l0", "-h", "Pay", "5", "pay", "6", "Pay", "7"}, tmp.path());
  const Lines expected = {"Searching `" + tmp.file("Pay") + "' for:", "    Company 5-7", ""};
  EXPECT_EQ(kvtest::splitLines(spec.out), expected) << spec.out;

  // Result directories: the lines of the per-company summary naming the
  // directory, whatever their case.
  auto directoryLines = [&](const Lines& lines) {
    return std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
      return line.size() == tmp.file("Pay").size() && _stricmp(line.c_str(), tmp.file("Pay").c_str()) == 0;
    });
  };
  for (const Lines& args : {Lines{"-l0", "-s", "Pay", "pay", "Pay\\*"}, Lines{"-l0", "-s", "pay", "Pay\\*"}}) {
    SCOPED_TRACE(args.back());
    const auto r = kvtest::runKvcheck(args, tmp.path());
    const Lines lines = kvtest::splitLines(r.out);
    EXPECT_EQ(directoryLines(lines), 1) << r.out;
    EXPECT_TRUE(hasLine(r.out, args[2] == "Pay" ? tmp.file("Pay") : tmp.file("pay"))) << r.out;
    // Both entries' files are summed in the one directory.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "  Bank file                                         No errors"), 2)
        << r.out;
  }
}

TEST_F(WindowsEndToEnd, ACompanyHeldByAnotherProcessIsPassedOverAndTheRunGoesOn) {
  // Another kvcheck holds company 1: its lock file open for writing, others
  // allowed only to read.
  const std::string lock = sample + "\\kc001cpy.LKF";
  HANDLE held = CreateFileA(lock.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  const auto r = kvtest::runKvcheck({"-l3", sample}, tmp.path());
  CloseHandle(held);
  EXPECT_TRUE(hasLine(r.out, "Company 1: unable to lock company file.")) << r.out;
  EXPECT_TRUE(hasLine(r.out, "  Checking company file: kc001cpy.dat")) << r.out;  // checked on, unlocked
  EXPECT_TRUE(hasLine(r.out, "Company 2: Mill Lane Bakery                   ")) << r.out;
  EXPECT_EQ(r.status, 1);  // the sample's own damage is still found
  // The other holder's file is its own to remove; kvcheck left nothing else.
  EXPECT_EQ(lockFilesIn(sample), Lines{"kc001cpy.LKF"});
  DeleteFileA(lock.c_str());
}

TEST_F(WindowsEndToEnd, TwoRunsSideBySideLeaveNoLockFile) {
  kvtest::RunResult first, second;
  std::thread other([&] { first = kvtest::runKvcheck({"-l3", sample}, tmp.path()); });
  second = kvtest::runKvcheck({"-l3", sample}, tmp.path());
  other.join();
  for (const auto* r : {&first, &second}) {
    EXPECT_EQ(r->status, 1);
    EXPECT_TRUE(hasLine(r->out, "Checked 22 files:")) << r->out;
  }
  // Each company was either taken by a run or reported as held by the other.
  for (const char* company : {"Company 1: Hexford Joinery Ltd                ", "Company 2: Mill Lane Bakery                   "}) {
    const std::string number = std::string(company).substr(0, 9);
    for (const auto* r : {&first, &second}) {
      EXPECT_TRUE(hasLine(r->out, company) || hasLine(r->out, number + ": unable to lock company file.")) << r->out;
    }
  }
  EXPECT_TRUE(lockFilesIn(sample).empty());
}

TEST_F(WindowsEndToEnd, AFatalErrorInTheMiddleOfACompanyLeavesNoLockFile) {
  // Company 1's file cannot be opened at all (held with no sharing): its
  // signature scan ends the run while company 1 is locked.
  const std::string company_file = sample + "\\kc001cpy.dat";
  HANDLE held = CreateFileA(company_file.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  const auto r = kvtest::runKvcheck({sample, "1"}, tmp.path());
  CloseHandle(held);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("duvirav: unable to open `" + company_file + "' for read only access."), std::string::npos)
      << r.err;
  EXPECT_TRUE(lockFilesIn(sample).empty());
}

}  // namespace
