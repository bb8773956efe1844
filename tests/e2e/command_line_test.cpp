// The command line as users meet it: the built kvcheck run without a
// terminal, standard output and standard error redirected to files.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/platform.h"
#include "tests/common/testutil.h"
#include "tools/writer/records_writer.h"
#include "tools/writer/writer.h"

namespace {

using kvtest::runKvcheck;
using kvtest::splitLines;
using Lines = std::vector<std::string>;

// The empty third string is the blank line after the banner. Tests that slice off the banner take
// three lines, so a change of its length must reach them too.
const Lines kBanner = {
    "Korvanta File Check Utility. Version 1.41 (Win32) (Feb 26 2011)",
    "Checks the payroll data files for damage, page by page and record by record.",
    "",
};

// Written with "/"; the usage test puts in the system's separator before it compares.
const Lines kUsage = {
    "Usage: kvcheck [-abdfgikprx] [-e[file]][-jfile][-l[n]][-s[n]][-v[n]] {path|cmpy|file}...",
    "",
    "-a        Beep when program ends.",
    "-b        Summarise bad files (with errors).",
    "-d        Check record data (default).",
    "-e[file]  Summarise errors.",
    "-f        Check file for error signature (default).",
    "-g        Summarise good files (no errors).",
    "-h        Show search specification.",
    "-i        Check indexes (default).",
    "-j<file>  Write a JSON report of the run to 'file'.",
    "-k        Check that index keys and records agree.",
    "-l[0-5]   Listing level, 0 to 5. Default is 4.",
    "-p        Check data pages (default).",
    "-r        Check all records are readable (default).",
    "-s[1-2]   Summarise output, 1 or 2. Default is 1.",
    "-v[0-5]   Verbose output, 0 to 5. Default is 2.",
    "-V        Program version.",
    "-x        Check everything; equivalent to '-dfipr' (default).",
    "",
    "path = dir, dir/*, *  Search 'dir', 'dir' and all sub-dirs, or everywhere.",
    "cmpy = n, n-m, n-     Check company 'n', 'n' to 'm', or 'n' to 999 inc.",
    "file = bank/config/system  Check configuration/system files.",
};

// Lets an expected output be written as the banner followed by a braced list of further lines.
Lines concat(std::initializer_list<Lines> parts) {
  Lines all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// The error lines of a text, in order.
Lines errorLines(const std::string& text) {
  Lines out;
  for (const auto& line : splitLines(text)) {
    // rfind with position 0 looks at the start of the line alone, so "ERROR " further along does
    // not count.
    if (line.rfind("ERROR ", 0) == 0) out.push_back(line);
  }
  return out;
}

// Options alone, single or grouped, name nothing to search. In the -j cases the "." after it is
// not taken as the report's name. Usage gives status 1, but goes to standard output.
TEST(CommandLineEndToEnd, UsageWhenNoSearchArgument) {
  kvtest::TempDir cwd;
  // A report needs its file name: -j alone is shown the usage text.
  for (const Lines& args : {Lines{}, Lines{"-x"}, Lines{"-ab", "-s2"}, Lines{"-j", "."}, Lines{"-xj", "."}}) {
    SCOPED_TRACE(testing::PrintToString(args));
    auto r = runKvcheck(args, cwd.path());
    EXPECT_EQ(r.status, 1);
    // Compared as one text rather than as lines, so that the missing line feed at the very end is
    // checked as well.
    EXPECT_EQ(kvtest::withLineFeeds(r.out), [] {
      std::string text;
      for (const auto& l : concat({kBanner, kUsage})) text += l + "\n";
      text.pop_back();  // the usage text's last line has no line feed
      // The tree form is shown with the system's separator.
      text[text.find("dir/*") + 3] = kv::pathSeparator();
      return text;
    }());
    EXPECT_EQ(r.err, "");
  }
}

TEST(CommandLineEndToEnd, VersionGoesToStandardErrorOnlyWhenRedirected) {
  kvtest::TempDir cwd;
  // Status 0 shows that /nowhere was not searched: a missing place gives status 2, as in
  // ShowSearchList.
  auto r = runKvcheck({"-V", "-l5", "/nowhere"}, cwd.path());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");  // the listing level is not stored yet
  EXPECT_EQ(splitLines(r.err), kBanner);
}

// The directory "dir" does not exist either, but the bad argument ends the run first, with status
// 1 rather than 2. An unknown option is quoted as three dots and its letter.
TEST(CommandLineEndToEnd, FatalErrorsAfterTheBanner) {
  kvtest::TempDir cwd;
  const struct {
    Lines args;
    const char* message;
  } cases[] = {
      {{"-q", "dir"}, "duvirav: unknown command line argument `...q'."},
      {{"0"}, "duvirav: company number must be in the range 1 to 999 inc."},
      {{"-l5", "1000"}, "duvirav: company number must be in the range 1 to 999 inc."},
      {{"5-x"}, "duvirav: expecting company number range, not `5-x'."},
      {{"-e" + cwd.file("no/such/dir/x.err"), "dir"},
       nullptr},  // message built below
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    auto r = runKvcheck(c.args, cwd.path());
    EXPECT_EQ(r.status, 1);
    // The last message holds the temporary directory's path, known only at run time, so a null in
    // the table asks for it to be built here.
    std::string message = c.message ? c.message
                                    : "duvirav: unable to open error file `" + cwd.file("no/such/dir/x.err") + "'.";
    // Standard error gets everything printed at a level: the banner too.
    EXPECT_EQ(splitLines(r.err), concat({kBanner, {message}}));
  }
}

// Odd arguments may be accepted or refused, but the run must end with one of its own statuses and
// explain a refusal.
TEST(CommandLineEndToEnd, HostileArgumentsNeverCrash) {
  kvtest::TempDir cwd;
  // Covers very long names and options, bytes that are not UTF-8, levels out of range, an empty
  // argument, a number too large for 64 bits, and printf conversions, which would be acted on if
  // an argument were used as a format.
  const Lines cases[] = {
      {std::string(5000, 'a')},
      {"/" + std::string(400, 'x') + "/*"},
      {"-e" + std::string(400, 'e'), "5"},
      {"\xff\xfe\x80", "bank"},
      {"-v9", "-l9", "-s9", "", "7"},
      {"-" + std::string(3000, 'Q')},
      {"99999999999999999999-"},
      {"-h", "/%s%n%s", "%n"},
  };
  for (const auto& args : cases) {
    auto r = runKvcheck(args, cwd.path());
    EXPECT_TRUE(r.status == 0 || r.status == 1 || r.status == 2) << "status " << r.status;
    // No data file is found in these runs, so status 1 can only mean a fatal error, whose message
    // begins with "duvirav: ".
    if (r.status == 1) {
      EXPECT_NE(r.err.find("duvirav: "), std::string::npos) << r.err.substr(0, 200);
    }
    // Status 2 means that a place could not be searched; the place is named on standard output.
    // The message of a failed check is cut to 200 characters because the arguments can be
    // thousands long.
    if (r.status == 2) {
      EXPECT_NE(r.out.find("unable to search `"), std::string::npos) << r.out.substr(0, 200);
    }
  }
}

// Finding nothing is not an error: the status is 0, and no error file is left in the current
// directory.
TEST(CommandLineEndToEnd, EmptyDirectoryFindsNothing) {
  kvtest::TempDir cwd;
  auto r = runKvcheck({cwd.path()}, cwd.path());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(splitLines(r.out), concat({kBanner, {"No Korvanta data files were found.", "No errors found."}}));
  EXPECT_FALSE(kvtest::fileExists(cwd.file("duvirav.err")));
}

TEST(CommandLineEndToEnd, ShowSearchList) {
  if (kv::pathSeparator() != '/') GTEST_SKIP() << "POSIX path forms (the Windows forms have tests of their own)";
  kvtest::TempDir cwd;
  // A selection belongs to the place typed before it. /no/A has none and so stands for all files,
  // while the numbers and "bank" go to /no/B.
  auto r = runKvcheck({"-h", "-l2", "/no/A", "/no/B/*", "1", "3", "4", "6-8", "bank"}, cwd.path());
  // Neither place is there: each is named as typed, and the run is not clean.
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(splitLines(r.out), concat({kBanner,
                                       {"Searching `/no/A' for:", "    All Korvanta files", "",
                                        "Searching `/no/B' and all sub-directories for:", "    Bank files",
                                        "    Company 1, 3, 4, 6-8", "",
                                        "unable to search `/no/A': no such directory.",
                                        "unable to search `/no/B/*': no such directory.", "",
                                        "No Korvanta data files were found.", "2 places could not be searched.",
                                        "No errors found."}}));
}

// On POSIX two spellings name two directories: their selections stay apart.
TEST(CommandLineEndToEnd, SpellingsThatDifferInLetterCaseAreTwoPlaces) {
  if (kv::pathSeparator() != '/') GTEST_SKIP() << "POSIX names (Windows has a test of its own)";
  kvtest::TempDir cwd;
  // create_directory gives false for a directory that is already there, so the test stops here on
  // a file system that ignores letter case.
  for (const char* name : {"Pay", "pay"}) ASSERT_TRUE(std::filesystem::create_directory(cwd.file(name)));
  // Pay is named twice with pay between: 5 and 7 must join under the first Pay, and 6 must stay
  // with pay.
  auto r = runKvcheck({"-h", "-l2", "Pay", "5", "pay", "6", "Pay", "7"}, cwd.path());
  const Lines expected = concat({kBanner,
                                 {"Searching `" + cwd.file("Pay") + "' for:", "    Company 5, 7", "",
                                  "Searching `" + cwd.file("pay") + "' for:", "    Company 6", ""}});
  const Lines got = splitLines(r.out);
  // Only the search list is compared, not what the run prints after it. The size is asserted first
  // because the slice below would otherwise run past the end.
  ASSERT_GE(got.size(), expected.size()) << r.out;
  EXPECT_EQ(Lines(got.begin(), got.begin() + long(expected.size())), expected);
}

// A directory with a clean configuration file and a bank file that is not
// a data file at all.
class DataDirectory : public ::testing::Test {
 protected:
  // The bank file is 2048 bytes of "Z", which yields exactly one error; the tests of the final
  // summary depend on that number.
  void SetUp() override {
    kvw::writeFile(data_.file("kvconfig.dat"), kvw::configFile(kvw::configRecord()));
    kvtest::writeFileText(data_.file("kvbanks.dat"), std::string(2048, 'Z'));
  }
  kvtest::TempDir data_;
  // The run starts here and not in data_, so the error files it writes do not land in the
  // directory being searched.
  kvtest::TempDir cwd_;
};

TEST_F(DataDirectory, DefaultErrorFileIsCreatedAndRemoved) {
  // The older file must not hinder the run, and it is gone afterwards along with the run's own
  // lines.
  kvtest::writeFileText(cwd_.file("duvirav.err"), "left from an earlier run\n");
  auto r = runKvcheck({"-e", data_.path()}, cwd_.path());
  EXPECT_EQ(r.status, 1);
  // Every error line is shown once as found and once more by -e.
  Lines errors = errorLines(r.out);
  ASSERT_FALSE(errors.empty());
  // The halves can be compared only if the count is even; with the one error of this directory
  // there are two lines, one in each half.
  ASSERT_EQ(errors.size() % 2, 0u);
  const auto half = errors.begin() + static_cast<long>(errors.size() / 2);
  EXPECT_EQ(Lines(errors.begin(), half), Lines(half, errors.end()));
  EXPECT_FALSE(kvtest::fileExists(cwd_.file("duvirav.err")));
}

TEST_F(DataDirectory, NamedErrorFileIsKeptWithEveryErrorLine) {
  // The name is joined to -e and is relative to the directory the run starts in.
  auto r = runKvcheck({"-elog.txt", data_.path()}, cwd_.path());
  EXPECT_EQ(r.status, 1);
  ASSERT_TRUE(kvtest::fileExists(cwd_.file("log.txt")));
  // Takes in all lines of the file, not just those beginning with "ERROR ", so the size check
  // below also shows that the file holds nothing else.
  Lines in_file = splitLines(kvtest::readFileText(cwd_.file("log.txt")));
  Lines shown = errorLines(r.out);
  ASSERT_FALSE(in_file.empty());
  // The run shows them as found, then lists the file again.
  ASSERT_EQ(shown.size(), 2 * in_file.size());
  EXPECT_EQ(Lines(shown.begin(), shown.begin() + in_file.size()), in_file);
  EXPECT_EQ(Lines(shown.begin() + in_file.size(), shown.end()), in_file);
  for (const auto& line : in_file) EXPECT_NE(line.find(data_.file("kvbanks.dat")), std::string::npos) << line;
}

TEST_F(DataDirectory, ErrorFileOfAnEarlyExitIsLeftAlone) {
  // Usage and fatal errors end the run before its error file exists: a file
  // of that name is not the run's to delete.
  kvtest::writeFileText(cwd_.file("duvirav.err"), "keep me\n");
  // No arguments end in the usage text, "0" in a fatal error: the two kinds of early exit, both
  // with status 1.
  EXPECT_EQ(runKvcheck({}, cwd_.path()).status, 1);
  EXPECT_EQ(runKvcheck({"0"}, cwd_.path()).status, 1);
  EXPECT_EQ(kvtest::readFileText(cwd_.file("duvirav.err")), "keep me\n");
}

TEST_F(DataDirectory, ListingLevelsOfStandardOutputAndError) {
  const struct {
    Lines options;
  } cases[] = {{{"-l1"}}, {{"-l2"}}, {{"-l4"}}, {{"-l0"}}};
  // The listing level changes what standard output shows, but neither the status nor standard
  // error.
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.options));
    Lines args = c.options;
    args.push_back(data_.path());
    auto r = runKvcheck(args, cwd_.path());
    EXPECT_EQ(r.status, 1);
    Lines out = splitLines(r.out);
    Lines err = splitLines(r.err);
    // Standard error gets every level: the banner, the error lines and the
    // closing summary; standard output only up to its listing level.
    EXPECT_EQ(Lines(err.begin(), err.begin() + 3), kBanner);
    EXPECT_EQ(err.back(), "1 error found.");
    EXPECT_FALSE(errorLines(r.err).empty());
    if (c.options[0] == "-l0") {
      // Level 0 silences standard output altogether, the banner and the summary included.
      EXPECT_EQ(r.out, "");
    } else if (c.options[0] == "-l1") {
      // Level 1 leaves the error lines alone, in the same order as on standard error.
      EXPECT_EQ(out, errorLines(r.err));
    } else {
      // From level 2 on, the banner and the closing summary are there too; levels 2 and 4 are held
      // to the same checks.
      EXPECT_EQ(Lines(out.begin(), out.begin() + 3), kBanner);
      EXPECT_EQ(out.back(), "1 error found.");
      EXPECT_EQ(errorLines(r.out), errorLines(r.err));
    }
  }
}

// With -s2 the clean configuration file is listed as well, and the files are then counted by kind.
TEST_F(DataDirectory, FinalSummaryCountsFilesByKind) {
  auto r = runKvcheck({"-s2", data_.path()}, cwd_.path());
  EXPECT_EQ(r.status, 1);
  Lines out = splitLines(r.out);
  ASSERT_GE(out.size(), 12u);
  // Results start after 52 characters: "  Configuration file" has 20 and 32 spaces follow, "  Bank
  // file" has 11 and 41 follow.
  const Lines tail = {"",
                      data_.path(),
                      std::string("  Configuration file") + std::string(32, ' ') + "No errors",
                      std::string("  Bank file") + std::string(41, ' ') + "1 error",
                      "",
                      "Checked 2 files:",
                      "    1 configuration file",
                      "    1 bank file",
                      "",
                      "1 error found."};
  EXPECT_EQ(Lines(out.end() - static_cast<long>(tail.size()), out.end()), tail);
}

// Status follows the chosen files alone: the clean configuration file gives 0 although the bank
// file beside it is damaged. "BANK" shows that letter case does not matter, and company 5 has no
// files here, which is no error.
TEST_F(DataDirectory, SelectionsChooseTheFiles) {
  const struct {
    Lines selection;
    const char* checked;
    int status;
  } cases[] = {
      {{"config"}, "Checked 1 file:", 0},
      {{"BANK"}, "Checked 1 file:", 1},
      {{"5"}, "No Korvanta data files were found.", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.selection));
    Lines args = {data_.path()};
    // The selection must come after the path, since it applies to the place named before it.
    args.insert(args.end(), c.selection.begin(), c.selection.end());
    auto r = runKvcheck(args, cwd_.path());
    EXPECT_EQ(r.status, c.status);
    EXPECT_NE(r.out.find(c.checked), std::string::npos) << r.out;
  }
}

}  // namespace
