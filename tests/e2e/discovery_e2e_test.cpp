// Finding the data files as users meet it: the built kvcheck run on
// directories of files made by the data file writer, the lines that name
// directories, companies and checked files compared in order.
#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/common/testutil.h"
#include "tools/writer/records_writer.h"
#include "tools/writer/writer.h"

namespace {

using kvtest::runKvcheck;
using Lines = std::vector<std::string>;

// The company name as the heading shows it: 35 characters, blank-padded.
std::string shownName(const std::string& name) { return name + std::string(35 - name.size(), ' '); }

// Shared fixture: put() fills a temporary tree with files whose bytes follow from their names, and
// outline() cuts a run's output down to the lines the tests compare. Both work on `tmp`, so names
// passed to put() and mkdir() are relative to it.
class DiscoveryE2E : public ::testing::Test {
 protected:
  // Writes a valid data file of the kind its name says.
  void put(const std::string& relative) {
    const std::string path = tmp.file(relative);
    // Without a slash rfind() gives npos, and npos + 1 wraps to 0, so the whole of `relative` is
    // the name.
    std::string name = relative.substr(relative.rfind('/') + 1);
    // Only this copy is lowered, to choose the contents; the file keeps the letter case it was
    // asked for. KC002CPY.DAT therefore gets company bytes under its upper-case name.
    for (char& c : name) c = char(std::tolower(static_cast<unsigned char>(c)));
    std::vector<uint8_t> bytes;
    // Prefixes are tried first, then "cpy" at offset 5, where the length test keeps compare()
    // within the name. For kc002cpy.dat, substr(2, 3) gives "002", so the record is named "Company
    // 002". A name that fits none of these, kc001y10.dat or notes.dat for example, gets
    // configuration bytes.
    if (name.rfind("kvsystem", 0) == 0)
      bytes = kvw::systemFile(kvw::systemRecord(kvw::SystemLayout::E));
    else if (name.rfind("kvbanks", 0) == 0)
      bytes = kvw::bankFile({kvw::bankRecord("123456", "Bank", "Branch")});
    else if (name.size() >= 8 && name.compare(5, 3, "cpy") == 0)
      bytes = kvw::companyFile(kvw::companyRecord("Company " + name.substr(2, 3)));
    else
      bytes = kvw::configFile(kvw::configRecord());
    kvw::writeFile(path, bytes);
  }
  // The ASSERT leaves only this helper when it fails; the calling test goes on.
  void mkdir(const std::string& relative) { ASSERT_TRUE(kvtest::makeDirectory(tmp.file(relative))); }

  // The lines of the run that name a directory, a company or a checked file.
  Lines outline(const kvtest::RunResult& result) const {
    // rfind(x, 0) == 0 means "starts with x". An error line that merely contains the directory's
    // path is therefore not picked, and a test that expects one must look for it in the full
    // output.
    Lines picked;
    for (const auto& line : kvtest::splitLines(result.out)) {
      if (line.rfind(tmp.path(), 0) == 0 || line.rfind("  Checking ", 0) == 0 || line.rfind("Company ", 0) == 0)
        picked.push_back(line);
    }
    return picked;
  }

  kvtest::TempDir tmp;
};

// A directory of valid files, the options it is checked with and the lines
// that name what was found, after the one naming the directory.
struct DirectoryCase {
  // Becomes part of the test's name, so it must be unique and made of letters and digits.
  const char* name;
  // Written in this order, which need not be the order in which they are reported.
  std::vector<const char*> files;
  std::vector<std::string> options;
  // Compared as a whole: a missing, extra or misplaced line fails the case.
  Lines found;
};

// The fixture already derives from ::testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class DiscoveryListing : public DiscoveryE2E, public ::testing::WithParamInterface<DirectoryCase> {};

TEST_P(DiscoveryListing, NamesWhatItFindsInOrder) {
  const DirectoryCase& c = GetParam();
  for (const char* name : c.files) put(name);
  std::vector<std::string> args = c.options;
  args.push_back(tmp.path());
  const auto result = runKvcheck(args);
  EXPECT_EQ(result.status, 0) << result.out << result.err;
  Lines expected = {tmp.path()};
  expected.insert(expected.end(), c.found.begin(), c.found.end());
  EXPECT_EQ(outline(result), expected) << result.out;
}

// Two-digit years sort by the century they stand for: 92 and 99 come before 00, 10 and 23. A
// file's year is the one its tax year ends in, so y00 is listed as 1999-2000.
INSTANTIATE_TEST_SUITE_P(
    Directories, DiscoveryListing,
    ::testing::Values(
        DirectoryCase{"ExampleDirectoryInReportOrder",
                      {"kvrep002.dat", "kvrep001.dat", "kc001y03.dat", "kc001y99.dat", "kc001cpy.dat",
                       "kvbanks.dat", "kvconfig.dat", "kvsystem.dat"},
                      {"-f"},
                      {
                          "  Checking system file: kvsystem.dat",
                          "  Checking configuration file: kvconfig.dat",
                          "  Checking bank file: kvbanks.dat",
                          "Company 1: " + shownName("Company 001"),
                          "  Checking company file: kc001cpy.dat",
                          "  Checking company 1 payroll files for tax year 1998-1999",
                          "  Checking company 1 payroll files for tax year 2002-2003",
                      }},
        DirectoryCase{"PayrollYearsInChronologicalOrder",
                      {"kc005y23.dat", "kc005y00.dat", "kc005y92.dat", "kc005y10.dat", "kc005y99.dat"},
                      {"-f", "-l3"},
                      {
                          "Company 5: cannot open company file.",
                          "  Checking company 5 payroll files for tax year 1991-1992",
                          "  Checking company 5 payroll files for tax year 1998-1999",
                          "  Checking company 5 payroll files for tax year 1999-2000",
                          "  Checking company 5 payroll files for tax year 2009-2010",
                          "  Checking company 5 payroll files for tax year 2022-2023",
                      }},
        DirectoryCase{"OtherNamesAreIgnored",
                      {"kvconfig.bak", "kvsystem.tmp", "kvtext01.dat", "kvconfig.old", "kc001cpy", "kc000cpy.dat",
                       "kc001y50.dat", "notes.dat", "kvbanks.dat"},
                      {"-f"},
                      {"  Checking bank file: kvbanks.dat"}}),
    [](const ::testing::TestParamInfo<DirectoryCase>& info) { return std::string(info.param.name); });

TEST_F(DiscoveryE2E, UpperCaseNamesAreFoundAndChecked) {
  put("KVCONFIG.DAT");
  put("KC002CPY.DAT");
  put("Kc002Y10.Dat");
  // The signature in the configuration file shows it was read.
  std::vector<uint8_t> bytes = kvtest::readFileBytes(tmp.file("KVCONFIG.DAT"));
  // Six two-byte steps overwrite 0x301 to 0x30C, the 12 bytes at 0301h that the expected error
  // names. at() throws if the file is shorter than that.
  for (size_t i = 0; i < 6; ++i) {
    bytes.at(0x301 + 2 * i) = 0x0C;
    bytes.at(0x302 + 2 * i) = 0x00;
  }
  kvw::writeFile(tmp.file("KVCONFIG.DAT"), bytes);

  const auto result = runKvcheck({"-f", tmp.path()});
  // The damaged file sets the exit status to 1, yet the company and payroll files after it must
  // still be listed.
  EXPECT_EQ(result.status, 1) << result.out << result.err;
  const Lines expected = {
      tmp.path(),
      "  Checking configuration file: kvconfig.dat",
      "Company 2: " + shownName("Company 002"),
      "  Checking company file: kc002cpy.dat",
      "  Checking company 2 payroll files for tax year 2009-2010",
  };
  EXPECT_EQ(outline(result), expected) << result.out;
  const Lines lines = kvtest::splitLines(result.out);
  const std::string error =
      "ERROR FILE0001: " + tmp.file("kvconfig.dat") + " error sequence found at 0301h, 12 bytes.";
  // The error names the file in lower case, as the "Checking" lines do, although it was created as
  // KVCONFIG.DAT.
  EXPECT_NE(std::find(lines.begin(), lines.end(), error), lines.end()) << result.out;
}

// Subdirectories are expected in name order although b is made before a, and `empty`, which holds
// no data file, must not appear at all.
TEST_F(DiscoveryE2E, TreeWalkReportsEachDirectoryBeforeItsSubdirectories) {
  put("kvconfig.dat");
  mkdir("b");
  put("b/kvsystem.dat");
  mkdir("b/deep");
  put("b/deep/kvbanks.dat");
  mkdir("a");
  put("a/kc001cpy.dat");
  mkdir("empty");
  // A link back to the top, where links are made: never entered, so the
  // walk ends.
  if (kvtest::haveSymbolicLinks()) {
    ASSERT_TRUE(kvtest::makeSymbolicLink(tmp.path(), tmp.file("b/loop")));
  }

  const auto result = runKvcheck({"-f", tmp.file("*")});
  EXPECT_EQ(result.status, 0) << result.out << result.err;
  const Lines expected = {
      tmp.path(),
      "  Checking configuration file: kvconfig.dat",
      tmp.file("a"),
      "Company 1: " + shownName("Company 001"),
      "  Checking company file: kc001cpy.dat",
      tmp.file("b"),
      "  Checking system file: kvsystem.dat",
      tmp.file(kvtest::nativePath("b/deep")),
      "  Checking bank file: kvbanks.dat",
  };
  EXPECT_EQ(outline(result), expected) << result.out;

  // Without the "*" only the directory itself.
  const auto flat = runKvcheck({"-f", tmp.path()});
  // The first two expected lines are the top directory and its configuration file.
  EXPECT_EQ(outline(flat), Lines(expected.begin(), expected.begin() + 2)) << flat.out;
}

TEST_F(DiscoveryE2E, SelectionByCompanyAndKeyword) {
  for (const char* name : {"kvsystem.dat", "kvconfig.dat", "kvbanks.dat", "kc001cpy.dat", "kc001y10.dat",
                           "kc002cpy.dat", "kc003cpy.dat"})
    put(name);
  const std::string system = "  Checking system file: kvsystem.dat";
  const std::string config = "  Checking configuration file: kvconfig.dat";
  const std::string bank = "  Checking bank file: kvbanks.dat";
  const std::string company1 = "Company 1: " + shownName("Company 001");
  const std::string year1 = "  Checking company 1 payroll files for tax year 2009-2010";
  const std::string company2 = "Company 2: " + shownName("Company 002");
  const std::string company3 = "Company 3: " + shownName("Company 003");
  const std::string file1 = "  Checking company file: kc001cpy.dat";
  const std::string file2 = "  Checking company file: kc002cpy.dat";
  const std::string file3 = "  Checking company file: kc003cpy.dat";
  struct Case {
    std::vector<std::string> selection;
    Lines checked;
  };
  // Results follow the fixed report order, not the order of the arguments: "2-3", "config" still
  // lists the configuration file first. An empty selection checks everything, keywords match in
  // either letter case, and a company's file name selects that company.
  const Case cases[] = {
      {{}, {system, config, bank, company1, file1, year1, company2, file2, company3, file3}},
      {{"config"}, {config}},
      {{"SYSTEM", "bank"}, {system, bank}},
      {{"1"}, {company1, file1, year1}},
      {{"2-3", "config"}, {config, company2, file2, company3, file3}},
      {{"config", "2"}, {company2, file2}},  // a company selection clears the keywords before it
      {{"kc003cpy.dat"}, {company3, file3}},
  };
  // All cases read the same files, and EXPECT lets the later ones run after a failure.
  for (const auto& c : cases) {
    // The selection goes after the directory it applies to.
    std::vector<std::string> args = {"-f", tmp.path()};
    args.insert(args.end(), c.selection.begin(), c.selection.end());
    const auto result = runKvcheck(args);
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    Lines expected = {tmp.path()};
    expected.insert(expected.end(), c.checked.begin(), c.checked.end());
    EXPECT_EQ(outline(result), expected) << ::testing::PrintToString(c.selection) << "\n" << result.out;
  }
}

}  // namespace
