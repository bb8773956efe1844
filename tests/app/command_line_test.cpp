// The command line: options, search arguments into search entries, the
// search list display, the error file, and every invalid argument.
#include "app/command_line.h"

#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/output.h"
#include "core/run_state.h"
#include "platform/platform.h"
#include "tests/common/testutil.h"

namespace {


// Runs readCommandLine in a fresh temporary current directory.
class CommandLineTest : public ::testing::Test {
 protected:
  // Enters the temporary directory before the command line is read, because the error file and
  // relative search paths are taken from the current directory. The old directory is copied into a
  // string before the buffer is used again.
  void SetUp() override {
    char buffer[4096];
    old_cwd_ = getcwd(buffer, sizeof buffer) ? buffer : "/";
    ASSERT_EQ(chdir(dir_.path().c_str()), 0);
    // Read back from the system instead of using dir_.path(): getcwd gives the path with symbolic
    // links resolved, and the expected search paths are built from this form.
    cwd_ = getcwd(buffer, sizeof buffer);
  }
  // Closes the files while still in the temporary directory, then leaves it. dir_ is destroyed
  // after this, when the process no longer has that directory as its current one.
  void TearDown() override {
    run.output.closeErrorFile();
    run.output.closeChannels();
    if (chdir(old_cwd_.c_str()) != 0) ADD_FAILURE() << "cannot go back to " << old_cwd_;
  }

  // Builds a main-style argument array: the program name in front, a null pointer at the end that
  // argc does not count. The arguments are taken by value so that they are writable, and the
  // pointers are taken after the insertion, which can move the strings. Results collect in `run`,
  // so a test that parses twice resets it in between.
  void parse(std::vector<std::string> args) {
    args.insert(args.begin(), "kvcheck");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    kv::readCommandLine(run, static_cast<int>(args.size()), argv.data());
  }

  kv::RunState run;
  kvtest::TempDir dir_;
  std::string old_cwd_;
  std::string cwd_;
};

// Asks the entry about each number from 1 to 999, so the result is rising and free of duplicates
// whatever order the companies were typed in. Numbers outside 1 to 999 are not asked about.
std::vector<uint32_t> companies(const kv::SearchSpec& spec) {
  std::vector<uint32_t> out;
  for (uint32_t c = 1; c <= 999; ++c) {
    if (spec.wantsCompany(c)) out.push_back(c);
  }
  return out;
}

// Both ends are included: range(5, 12) gives eight numbers. A first number above the last gives an
// empty list.
std::vector<uint32_t> range(uint32_t first, uint32_t last) {
  std::vector<uint32_t> out;
  for (uint32_t c = first; c <= last; ++c) out.push_back(c);
  return out;
}

// ---------------------------------------------------------------------------
// Options.

struct OptionCase {
  std::vector<std::string> args;
  uint32_t listing, verbosity, summary_level;
  // -g sets good, -b sets bad and -s sets both, each with summary level 1 unless a number follows;
  // errors goes with -e.
  bool good, bad, errors;
  // d f i p r
  bool data, signature, indexes, pages, records;
  // Has a default so that the rows without -k can leave it out.
  bool keys = false;  // -k
};

// The defaults are listing 4, verbosity 2 and no summary. With no check letter the five checks
// run; naming one or more leaves the named ones. A number belongs to the letter before it and the
// letters after it are options again: -sv4 is summary level 1, then verbosity 4. A number too
// large for 32 bits stops at 4294967295 instead of wrapping. In -kp the pages check is named, and
// -k adds indexes and data, so signature and records stay off.
TEST_F(CommandLineTest, Options) {
  const OptionCase cases[] = {
      {{"dir"}, 4, 2, 0, false, false, false, true, true, true, true, true},
      {{"-lv3", "dir"}, 4, 3, 0, false, false, false, true, true, true, true, true},
      {{"-l3x", "dir"}, 3, 2, 0, false, false, false, true, true, true, true, true},
      {{"-l0", "-v0", "dir"}, 0, 0, 0, false, false, false, true, true, true, true, true},
      {{"-l99", "-v7", "dir"}, 99, 7, 0, false, false, false, true, true, true, true, true},
      {{"-l99999999999", "dir"}, 4294967295u, 2, 0, false, false, false, true, true, true, true, true},
      {{"-d", "dir"}, 4, 2, 0, false, false, false, true, false, false, false, false},
      {{"-i", "-r", "dir"}, 4, 2, 0, false, false, false, false, false, true, false, true},
      {{"-fp", "dir"}, 4, 2, 0, false, false, false, false, true, false, true, false},
      {{"-x", "dir"}, 4, 2, 0, false, false, false, true, true, true, true, true},
      {{"-b", "dir"}, 4, 2, 1, false, true, false, true, true, true, true, true},
      {{"-g", "dir"}, 4, 2, 1, true, false, false, true, true, true, true, true},
      {{"-s", "dir"}, 4, 2, 1, true, true, false, true, true, true, true, true},
      {{"-s2", "dir"}, 4, 2, 2, true, true, false, true, true, true, true, true},
      {{"-gs2", "dir"}, 4, 2, 2, true, false, false, true, true, true, true, true},
      {{"-s7b", "dir"}, 4, 2, 7, true, true, false, true, true, true, true, true},
      {{"-sv4", "dir"}, 4, 4, 1, true, true, false, true, true, true, true, true},
      {{"-e", "dir"}, 4, 2, 0, false, false, true, true, true, true, true, true},
      // The rest of an -e argument is the file name, not more options.
      {{"-edx", "dir"}, 4, 2, 0, false, false, true, true, true, true, true, true},
      {{"-", "dir"}, 4, 2, 0, false, false, false, true, true, true, true, true},
      // After the first search argument nothing is an option.
      {{"dir", "-d"}, 4, 2, 0, false, false, false, true, true, true, true, true},
      // -k names no check of its own: the default checks run with it, and
      // it brings in the index and data checks it needs.
      {{"-k", "dir"}, 4, 2, 0, false, false, false, true, true, true, true, true, true},
      {{"-dk", "dir"}, 4, 2, 0, false, false, false, true, false, true, false, false, true},
      {{"-kp", "dir"}, 4, 2, 0, false, false, false, true, false, true, true, false, true},
      {{"-xk", "dir"}, 4, 2, 0, false, false, false, true, true, true, true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    // Without the reset, options and search entries of the row before would still be set and a row
    // could pass or fail because of its neighbour.
    kv::resetRunState(run);
    parse(c.args);
    const auto& o = run.options;
    EXPECT_EQ(o.listing_level, c.listing);
    EXPECT_EQ(o.verbosity, c.verbosity);
    EXPECT_EQ(o.summary_level, c.summary_level);
    EXPECT_EQ(o.summarise_good, c.good);
    EXPECT_EQ(o.summarise_bad, c.bad);
    EXPECT_EQ(o.summarise_errors, c.errors);
    EXPECT_EQ(o.check_data, c.data);
    EXPECT_EQ(o.check_signature, c.signature);
    EXPECT_EQ(o.check_indexes, c.indexes);
    EXPECT_EQ(o.check_pages, c.pages);
    EXPECT_EQ(o.check_records, c.records);
    EXPECT_EQ(o.check_keys, c.keys);
    run.output.closeErrorFile();
  }
}

// An e that ends its argument takes the default file name and leaves keep_error_file off; text
// after the e becomes the name and turns it on. In both cases the file exists as soon as the
// command line has been read, before anything is reported.
TEST_F(CommandLineTest, ErrorFileNameAndBeep) {
  parse({"-ae", "dir"});
  EXPECT_TRUE(run.options.beep);
  EXPECT_EQ(run.options.error_file_name, "duvirav.err");
  EXPECT_FALSE(run.options.keep_error_file);
  EXPECT_TRUE(kvtest::fileExists(dir_.file("duvirav.err")));
  run.output.closeErrorFile();

  kv::resetRunState(run);
  parse({"-elog.txt", "dir"});
  EXPECT_EQ(run.options.error_file_name, "log.txt");
  EXPECT_TRUE(run.options.keep_error_file);
  EXPECT_TRUE(kvtest::fileExists(dir_.file("log.txt")));
}

// No -e is given here: the default error file is emptied by reading the command line alone. It is
// closed before its contents are read back.
TEST_F(CommandLineTest, ErrorFileIsEmptiedWhenItExists) {
  kvtest::writeFileText(dir_.file("duvirav.err"), "old contents\n");
  parse({"dir"});
  run.output.closeErrorFile();
  EXPECT_EQ(kvtest::readFileText(dir_.file("duvirav.err")), "");
}

// ---------------------------------------------------------------------------
// Search arguments.

struct Entry {
  // 0 is the directory itself, 1 the directory with its sub-directories, 3 all directories on all
  // drives.
  uint32_t walk_mode;
  std::string path;  // relative to the current directory unless absolute
  bool all, config, system, bank;
  // Rising, as companies() returns them; an entry with nothing selected for it wants the full 1 to
  // 999.
  std::vector<uint32_t> companies;
};

// The entries are compared in list order, which is the order in which their paths first appear.
struct SearchCase {
  std::vector<std::string> args;
  std::vector<Entry> entries;
};

// A path opens an entry that wants everything; the first selection after it narrows the entry to
// that selection and later ones add to it. Selections with no path before them go to the current
// directory. A path given again returns to its entry, so "/A 5 /B 6 /A 7" gives 5 and 7 for /A,
// but the same path with another walk mode gets an entry of its own. Ranges may be typed backwards
// (12-5) or left open (990- runs to 999).
TEST_F(CommandLineTest, SearchArguments) {
  if (kv::pathSeparator() != '/') GTEST_SKIP() << "POSIX path forms (the Windows forms have tests of their own)";
  const std::vector<uint32_t> none;
  const std::vector<uint32_t> every = range(1, 999);
  const SearchCase cases[] = {
      {{"7"}, {{0, "", false, false, false, false, {7}}}},
      {{"+7"}, {{0, "", false, false, false, false, {7}}}},
      {{"12-5"}, {{0, "", false, false, false, false, range(5, 12)}}},
      {{"990-"}, {{0, "", false, false, false, false, range(990, 999)}}},
      {{"1", "999"}, {{0, "", false, false, false, false, {1, 999}}}},
      {{"BANK"}, {{0, "", false, false, false, true, none}}},
      {{"system", "Config"}, {{0, "", false, true, true, false, none}}},
      // A company selection clears the product-wide files chosen before it.
      {{"config", "5"}, {{0, "", false, false, false, false, {5}}}},
      {{"5", "config"}, {{0, "", false, true, false, false, {5}}}},
      {{"/A", "/B", "5"},
       {{0, "/A", true, true, true, true, every}, {0, "/B", false, false, false, false, {5}}}},
      {{"/A", "5", "/B", "6", "/A", "7"},
       {{0, "/A", false, false, false, false, {5, 7}}, {0, "/B", false, false, false, false, {6}}}},
      {{"/A", "/A/*"}, {{0, "/A", true, true, true, true, every}, {1, "/A", true, true, true, true, every}}},
      {{"/A", "/a"}, {{0, "/A", true, true, true, true, every}, {0, "/a", true, true, true, true, every}}},
      {{"*"}, {{3, "*", true, true, true, true, every}}},
      {{"/*"}, {{1, "/", true, true, true, true, every}}},
      {{"sub/*"}, {{1, "sub", true, true, true, true, every}}},
      {{"/A/./b/../c//"}, {{0, "/A/c", true, true, true, true, every}}},
      {{"sub"}, {{0, "sub", true, true, true, true, every}}},
      {{"/data/kc005cpy.dat"}, {{0, "/data", false, false, false, false, {5}}}},
      {{"/data/KVCONFIG.DAT", "kvbanks"}, {{0, "/data", false, true, false, true, none}}},
      {{"kvsystem.bak"}, {{0, "", false, false, true, false, none}}},
      // A payroll year file names its place but selects nothing there.
      {{"/data/kc005y10.dat"}, {{0, "/data", false, false, false, false, none}}},
      // A file with a directory moves the current path; the earlier path
      // gets no entry of its own.
      {{"/A", "/data/kvbanks.dat"}, {{0, "/data", false, false, false, true, none}}},
      // Not data file names: paths.
      {{"kc000cpy.dat"}, {{0, "kc000cpy.dat", true, true, true, true, every}}},
      {{"5 "}, {{0, "5", true, true, true, true, every}}},  // blanks around a path are no part of it
      {{"/x%s%n"}, {{0, "/x%s%n", true, true, true, true, every}}},
      {{"/d\xc3\xa4t\xc3\xa4", "3"}, {{0, "/d\xc3\xa4t\xc3\xa4", false, false, false, false, {3}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    kv::resetRunState(run);
    parse(c.args);
    // Must stop the test on a mismatch: the loop below steps through the search list once per
    // expected entry and would run past its end.
    ASSERT_EQ(run.search_list.size(), c.entries.size());
    auto it = run.search_list.begin();
    for (const auto& e : c.entries) {
      const kv::SearchSpec& spec = *it++;
      std::string expected_path = e.path;
      // The "*" of walk mode 3 names no directory and is compared as it stands. Otherwise an empty
      // path means the current directory, and "sub" becomes that directory, a slash and "sub".
      if (e.walk_mode != 3 && (expected_path.empty() || expected_path[0] != '/')) {
        expected_path = expected_path.empty() ? cwd_ : cwd_ + "/" + expected_path;
      }
      EXPECT_EQ(spec.walk_mode, e.walk_mode);
      EXPECT_EQ(spec.path, expected_path);
      EXPECT_EQ(spec.want_all, e.all);
      EXPECT_EQ(spec.want_config, e.config);
      EXPECT_EQ(spec.want_system, e.system);
      EXPECT_EQ(spec.want_bank, e.bank);
      EXPECT_EQ(companies(spec), e.companies);
    }
    run.output.closeErrorFile();
  }
}

TEST_F(CommandLineTest, OverlongPathIsKeptWholeAndMarkedTooLong) {
  // Not cut to the limit (the cut path would be another place): kept whole,
  // as typed, and marked so that the run names it instead of walking it.
  if (kv::pathSeparator() != '/') GTEST_SKIP() << "POSIX path forms (the Windows forms have tests of their own)";
  // 601 characters with the slash. The second long path adds a q at the very end, so cutting both
  // to a shorter limit would make them name the same place.
  const std::string path = "/" + std::string(600, 'p');
  parse({path, "5", path + "q/*", "/short"});
  ASSERT_EQ(run.search_list.size(), 3u);
  auto spec = run.search_list.begin();
  EXPECT_EQ(spec->path, path);
  EXPECT_EQ(spec->typed, path);
  EXPECT_TRUE(spec->too_long);
  // A selection still attaches to an entry marked too long, so the 5 does not slip to another
  // entry.
  EXPECT_EQ(companies(*spec), std::vector<uint32_t>{5});
  ++spec;
  EXPECT_EQ(spec->path, path + "q");
  EXPECT_EQ(spec->typed, path + "q/*");
  EXPECT_TRUE(spec->too_long);
  ++spec;
  EXPECT_EQ(spec->path, "/short");
  EXPECT_FALSE(spec->too_long);
}

// The second call finds the entry of the first and narrows it from everything to companies:
// want_all goes off although each company from 1 to 999 is still wanted.
TEST_F(CommandLineTest, AddSearchSpecCompanyZeroSelectsEveryCompany) {
  kv::addSearchSpec(run, 0, 0, 0, "/x");  // everything
  kv::addSearchSpec(run, 3, 0, 0, "/x");
  ASSERT_EQ(run.search_list.size(), 1u);
  EXPECT_FALSE(run.search_list.front().want_all);
  EXPECT_EQ(companies(run.search_list.front()), range(1, 999));
}

// ---------------------------------------------------------------------------
// The search list shown by -h (after the banner, on standard output).

TEST_F(CommandLineTest, ShowSearchList) {
  if (kv::pathSeparator() != '/') GTEST_SKIP() << "POSIX path forms (the Windows forms have tests of their own)";
  // Stands in for standard output. The stream stays open when the channels are closed, so the test
  // can rewind it, read it and close it itself.
  FILE* out = kvtest::temporaryStream();
  run.output.openChannels(nullptr, out, nullptr);
  // Runs of three or more companies are shown as a range and shorter ones number by number: 3-4
  // becomes "3, 4" while 6-8 stays. Companies come last in an entry although they were typed
  // before config and bank. Choosing 1-999 shows as all company files, which is less than the all
  // files line of an entry with no selection. -h returns to the caller instead of ending the
  // program.
  parse({"-h", "/A", "/B/*", "1", "3-4", "6-8", "10-11", "config", "bank", "*", "1-999", "/C", "system"});
  run.output.closeChannels();
  std::rewind(out);
  std::string text;
  // The character is held in an int so that a byte of 0xFF is not taken for the end of the file.
  for (int ch; (ch = std::fgetc(out)) != EOF;) text.push_back(static_cast<char>(ch));
  std::fclose(out);
  const std::vector<std::string> expected = {
      "Korvanta File Check Utility. Version 1.41 (Win32) (Feb 26 2011)",
      "Checks the payroll data files for damage, page by page and record by record.",
      "",
      "Searching `/A' for:",
      "    All Korvanta files",
      "",
      "Searching `/B' and all sub-directories for:",
      "    Configuration files",
      "    Bank files",
      "    Company 1, 3, 4, 6-8, 10, 11",
      "",
      "Searching all directories on all drives for:",
      "    All company files",
      "",
      "Searching `/C' for:",
      "    System files",
      "",
  };
  EXPECT_EQ(kvtest::splitLines(text), expected);
}

// ---------------------------------------------------------------------------
// Ways out: version, usage, invalid arguments (no console: messages on
// standard error).

struct ExitCase {
  std::vector<std::string> args;
  int status;
  // Searched for in what the child process writes to standard error. The ^ and $ make it cover the
  // whole output, so "^$" demands that nothing is written there.
  const char* stderr_pattern;
};

TEST_F(CommandLineTest, InvalidArgumentsAndEarlyExits) {
  // Shared by zero, numbers above 999, numbers too large for the integer type and the empty
  // argument. It also covers "-5" after a search argument, where a dash no longer starts an
  // option; as the first argument the same text is an unknown option.
  const char* range_error = "^duvirav: company number must be in the range 1 to 999 inc\\.\n$";
  // Without a search argument the program ends with status 1 and a silent standard error, even
  // when the options are valid, as with -x alone. -V ends with status 0 whatever follows it. An
  // unknown option is reported from the failing letter on: -dq7z gives "...q7z". Percent signs in
  // an argument must come out as typed, not act as formatting.
  const ExitCase cases[] = {
      {{}, 1, "^$"},
      {{"-x"}, 1, "^$"},
      {{"-V"}, 0, "^$"},
      {{"-V", "-l0", "dir"}, 0, "^$"},
      {{"-q", "dir"}, 1, "^duvirav: unknown command line argument `\\.\\.\\.q'\\.\n$"},
      {{"-dq7z", "dir"}, 1, "^duvirav: unknown command line argument `\\.\\.\\.q7z'\\.\n$"},
      {{"-5"}, 1, "^duvirav: unknown command line argument `\\.\\.\\.5'\\.\n$"},
      {{"-\xff"}, 1, "^duvirav: unknown command line argument `\\.\\.\\.\xff'\\.\n$"},
      {{"-%n%s"}, 1, "^duvirav: unknown command line argument `\\.\\.\\.%n%s'\\.\n$"},
      {{"5-%s"}, 1, "^duvirav: expecting company number range, not `5-%s'\\.\n$"},
      {{"0"}, 1, range_error},
      {{"1000"}, 1, range_error},
      {{"dir", "-5"}, 1, range_error},
      {{"5-1000"}, 1, range_error},
      {{"0-5"}, 1, range_error},
      {{"4294967297"}, 1, range_error},  // would be company 1 if it wrapped
      {{"99999999999999999999999"}, 1, range_error},
      {{""}, 1, range_error},
      {{"5-x"}, 1, "^duvirav: expecting company number range, not `5-x'\\.\n$"},
      {{"5--3"}, 1, "^duvirav: expecting company number range, not `5--3'\\.\n$"},
      {{"-e/no/such/dir/x.err", "dir"}, 1,
       "^duvirav: unable to open error file `/no/such/dir/x\\.err'\\.\n$"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    // Each case runs in a child process, which the exit ends. The `run` of this process stays
    // untouched, so no reset is needed between cases.
    EXPECT_EXIT(parse(c.args), ::testing::ExitedWithCode(c.status), c.stderr_pattern);
  }
}

TEST_F(CommandLineTest, OverlongUnknownOptionIsCutNotOverrun) {
  std::string arg = "-q" + std::string(5000, 'z');
  // The number of z's kept is left open. The closing quote is absent from the pattern: the
  // shortened message goes from the last z straight to the full stop and line feed.
  EXPECT_EXIT(parse({arg, "dir"}), ::testing::ExitedWithCode(1),
              "^duvirav: unknown command line argument `\\.\\.\\.qz+\\.\n$");
}

}  // namespace
