// kvwrite as its users meet it: its usage, the files it writes with each
// fault, the sample directory and bureau directories, each checked by the
// built kvcheck with standard output redirected.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/platform.h"
#include "tests/common/testutil.h"

namespace {

using Lines = std::vector<std::string>;

// The ERROR lines of a kvcheck run over `dir`, with the directory cut.
Lines errorLines(const std::string& dir, const std::vector<std::string>& extra = {}) {
  // The options go in front of the directory, so a call that passes none runs kvcheck on the
  // directory alone.
  std::vector<std::string> args = extra;
  args.push_back(dir);
  kvtest::RunResult r = kvtest::runKvcheck(args, dir);
  Lines out;
  for (std::string line : kvtest::splitLines(r.out)) {
    // Searching from position 0 only makes this a test for a prefix. Scan lines, summaries and
    // lines that merely mention an error further in are dropped.
    if (line.rfind("ERROR ", 0) != 0) continue;
    // Cutting the directory lets the expected lines stand as constants, though each temporary
    // directory has its own path: with `/tmp/d' checked, `ERROR PAGE0001: /tmp/d/kc007cpy.dat page
    // 3.' becomes `ERROR PAGE0001: kc007cpy.dat page 3.'. The search starts again after each cut,
    // so a path named twice in a line goes both times, and it ends because each cut shortens the
    // line. The erased length counts the separator as one character.
    for (size_t at; (at = line.find(dir + kv::pathSeparator())) != std::string::npos;) line.erase(at, dir.size() + 1);
    out.push_back(line);
  }
  // Every caller gets this check of the exit status as well: 0 when there were no ERROR lines, 1
  // when there was at least one. It has to be an EXPECT, because gtest's ASSERT macros return
  // without a value and cannot stand in a function that returns Lines. The lines still go back to
  // the caller after a mismatch.
  EXPECT_EQ(r.status, out.empty() ? 0 : 1) << r.out;
  return out;
}

// Each row must be refused while its arguments are read: status 2, the usage and the row's
// complaint on standard error, nothing on standard output, and no data file left behind.
TEST(Kvwrite, UsageOnBadArguments) {
  struct Case {
    std::vector<std::string> args;
    // Matched as a part of standard error, so a row needs only the telling words. The empty
    // complaint of the first row is found in any text, which leaves that row testing just the
    // status, the usage and the silent standard output.
    const char* complaint;
  } cases[] = {
      {{}, ""},
      {{"frobnicate"}, "unknown command"},
      {{"sample"}, "sample wants one directory"},
      {{"file", "company"}, "file wants KIND and PATH"},
      {{"file", "ledger", "x.dat"}, "unknown kind"},
      {{"file", "company", "x.dat", "--damage", "melt"}, "unknown fault"},
      {{"file", "company", "x.dat", "--damage", "crc"}, "unknown fault"},  // payroll files only
      {{"file", "company", "x.dat", "--page-size", "4096"}, "bad page size"},
      {{"file", "company", "x.dat", "--page-size", "1000"}, "overlap"},
      {{"file", "company", "x.dat", "--colour", "red"}, "unknown option"},
      {{"file", "payroll", "x.dat", "--tax-year", "150"}, "bad tax year"},
      {{"file", "payroll", "x.dat", "--employee-size", "2900"}, "bad employee size"},
      {{"file", "payroll", "x.dat", "--pay-details-size", "4200"}, "bad payroll details size"},
      {{"bureau", "d", "--companies", "2", "--years", "110"}, "bureau wants --employees"},
      {{"bureau", "d", "--companies", "0", "--years", "110", "--employees", "1", "--archives", "1"},
       "bad company count"},
      {{"bureau", "d", "--companies", "1", "--years", "110,", "--employees", "1", "--archives", "1"},
       "bad tax year"},
      {{"file", "company", "x.dat", "--extra", "employee,pension"}, "unknown extra record `pension'"},
      {{"file", "payroll", "x.dat", "--extra", "employee"}, "not made in payroll year files"},
  };
  // All rows share this directory, so the single look for x.dat after the loop answers for every
  // row that names it.
  kvtest::TempDir dir;
  for (const auto& c : cases) {
    // The label must not touch args[0] when there are no arguments. Many rows share a label such
    // as `file company'; the complaint in the failure message tells them apart.
    SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : ""));
    kvtest::RunResult r = kvtest::runKvwrite(c.args, dir.path());
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("usage: kvwrite sample DIR"), std::string::npos);
    EXPECT_NE(r.err.find(c.complaint), std::string::npos) << r.err;
    EXPECT_TRUE(r.out.empty());
  }
  // This has to come before the next run, which names x.dat again and says nothing about whether
  // that file is left.
  EXPECT_FALSE(kvtest::fileExists(dir.file("x.dat")));
  // A fault that the file has no place for is a failure, not a usage error.
  kvtest::RunResult r = kvtest::runKvwrite({"file", "system", "x.dat", "--damage", "piece-loop"}, dir.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("needs a long record"), std::string::npos) << r.err;
  // The arguments are sound here but the directory does not exist, so the file cannot be made.
  // That counts as a failure with status 1, not as a usage error with status 2.
  r = kvtest::runKvwrite({"file", "company", "/nonexistent-dir/kc001cpy.dat"}, dir.path());
  EXPECT_EQ(r.status, 1);
}

// One file per fault, checked alone: the error lines kvcheck gives.
TEST(Kvwrite, EachFaultGivesItsError) {
  // A row with the fault `none' gives the clean state of its kind. Without those rows, an error
  // that a kind gives even when undamaged could be taken for the work of a fault.
  struct Case {
    const char* kind;
    // The name given to the file also appears in the expected lines, so the two must be changed
    // together.
    const char* name;
    // A fault may carry a page number after a colon, and the error then names that page:
    // `checksum:3' gives `page 3.' and `slot-id:4' gives `page 4.'.
    const char* fault;
    // Compared whole, so the number of lines and their order count too. One fault can give two
    // lines, as `truncate' does with the database error first and the page after it.
    Lines errors;
  } cases[] = {
      {"company", "kc007cpy.dat", "none", {}},
      {"config", "kvconfig.dat", "none", {}},
      {"config256", "kvconfig.dat", "none", {}},
      {"config355", "kvconfig.dat", "none", {}},
      {"config512", "kvconfig.dat", "none", {}},
      {"system-a", "kvsystem.dat", "none", {}},
      {"system-b", "kvsystem.dat", "none", {}},
      {"system-c", "kvsystem.dat", "none", {}},
      {"system-d", "kvsystem.dat", "none", {}},
      {"system-e", "kvsystem.dat", "none", {}},
      {"bank", "kvbanks.dat", "none", {}},
      {"company", "kc007cpy.dat", "short", {"ERROR FILE1001: kc007cpy.dat not a Korvanta file."}},
      {"company", "kc007cpy.dat", "magic", {"ERROR FILE1001: kc007cpy.dat not a Korvanta file."}},
      {"company", "kc007cpy.dat", "version", {"ERROR FILE1001: kc007cpy.dat not a Korvanta file."}},
      {"company", "kc007cpy.dat", "page-size", {"ERROR FILE1001: kc007cpy.dat not a Korvanta file."}},
      {"company", "kc007cpy.dat", "page1",
       {"ERROR FILE1009: kc007cpy.dat database error 7.", "ERROR FILE1001: kc007cpy.dat not a Korvanta file."}},
      {"company", "kc007cpy.dat", "truncate",
       {"ERROR PAGE1009: kc007cpy.dat database error 5.", "ERROR PAGE0001: kc007cpy.dat page 3."}},
      {"company", "kc007cpy.dat", "partial-page",
       {"ERROR PAGE1009: kc007cpy.dat database error 5.", "ERROR PAGE0001: kc007cpy.dat page 4."}},
      {"company", "kc007cpy.dat", "checksum:3",
       {"ERROR PAGE1009: kc007cpy.dat database error 7.", "ERROR PAGE0001: kc007cpy.dat page 3."}},
      {"company", "kc007cpy.dat", "link-past-end", {"ERROR PAGE0001: kc007cpy.dat page 2."}},
      {"company", "kc007cpy.dat", "overflow-back", {"ERROR PAGE0001: kc007cpy.dat page 3."}},
      {"company", "kc007cpy.dat", "primary-to-primary", {"ERROR PAGE0001: kc007cpy.dat page 3."}},
      {"company", "kc007cpy.dat", "overflow-to-nonprimary", {"ERROR PAGE0001: kc007cpy.dat page 3."}},
      {"bank", "kvbanks.dat", "duplicate-slot:3", {"ERROR PAGE0001: kvbanks.dat page 3."}},
      {"bank", "kvbanks.dat", "slot-id:4", {"ERROR PAGE0001: kvbanks.dat page 4."}},
      {"bank", "kvbanks.dat", "zero-slot", {"ERROR PAGE0001: kvbanks.dat page 2."}},
      {"company", "kc007cpy.dat", "overrun-slot", {"ERROR PAGE0001: kc007cpy.dat page 2."}},
      {"bank", "kvbanks.dat", "free-units:3", {"ERROR PAGE0001: kvbanks.dat page 3."}},
      {"config", "kvconfig.dat", "piece-loop",
       {"ERROR RECORD1003: kvconfig.dat @000002:01, unable to read/expand data.",
        "ERROR DATA1003: kvconfig.dat @000002:01, unable to read/expand data."}},
      {"company", "kc007cpy.dat", "signature",
       {"ERROR FILE0001: kc007cpy.dat error sequence found at 038Fh, 12 bytes."}},
      {"config", "kvconfig.dat", "signature",
       {"ERROR FILE0001: kvconfig.dat error sequence found at 02E9h, 12 bytes."}},
      {"bank", "kvbanks.dat", "signature",
       {"ERROR FILE0001: kvbanks.dat error sequence found at 022h, 12 bytes."}},
      {"company", "kc007cpy.dat", "field",
       {"ERROR DATA0182: kc007cpy.dat @000002:01, company data (P1DETS) - report ID."}},
      {"config", "kvconfig.dat", "field",
       {"ERROR DATA0026: kvconfig.dat @000002:01, configuration data (CONFIG_DETS) - last date."}},
      {"system-c", "kvsystem.dat", "field",
       {"ERROR DATA0204: kvsystem.dat @000002:01, system data (SYS_DETS) - BACS volume serial number."}},
      {"bank", "kvbanks.dat", "field",
       {"ERROR DATA0000: kvbanks.dat @000002:01, bank data (BK_DETS) - bank sort code."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + " " + c.fault);
    // A new directory for each row, because kvcheck checks the whole directory and many rows use
    // the same file name. A file left from an earlier row would add its errors to the next.
    kvtest::TempDir dir;
    kvtest::RunResult w = kvtest::runKvwrite({"file", c.kind, dir.file(c.name), "--damage", c.fault});
    ASSERT_EQ(w.status, 0) << w.err;
    EXPECT_EQ(errorLines(dir.path()), c.errors);
  }
  // Both page sizes of the payroll system make clean files.
  for (const char* kind : {"config", "company", "bank", "system"}) {
    kvtest::TempDir dir;
    // The kind is a char pointer, so it is made a string before comparing; == on the pointers
    // would compare addresses. Company and bank files have names of their own, while the others
    // are built from the kind: `config' gives kvconfig.dat.
    std::string name = std::string(kind) == "company" ? "kc001cpy.dat"
                       : std::string(kind) == "bank"  ? "kvbanks.dat"
                                                      : std::string("kv") + kind + ".dat";
    // Only 2048 is asked for, since the `none' rows above already cover company, config and bank
    // files made without --page-size.
    ASSERT_EQ(kvtest::runKvwrite({"file", kind, dir.file(name), "--page-size", "2048"}).status, 0);
    EXPECT_EQ(errorLines(dir.path()), Lines{}) << kind;
  }
}

// All rows up to `no-default' use one tax year, two employees and two archives each. The record
// addresses in the expected lines, written in hexadecimal, depend on that shape, so changing the
// counts means working the addresses out again.
TEST(Kvwrite, PayrollYearFileFaults) {
  struct Case {
    // For a payroll file `field' and `employee-field' lead to the same error line.
    const char* fault;
    Lines errors;
  } cases[] = {
      {"none", {}},
      {"crc", {"ERROR DATA1003: kc007y11.dat @00000F:01, unable to read/expand data."}},
      {"diff-past-end", {"ERROR DATA1003: kc007y11.dat @00000E:04, unable to read/expand data."}},
      {"chain-of-ten", {"ERROR DATA1003: kc007y11.dat @000010:0A, unable to read/expand data."}},
      {"no-pydets", {"ERROR CHK0098: kc007y11.dat  - no pay details record found."}},
      {"missing-record",
       {"ERROR CHK0001: kc007y11.dat employee code index - no record at 00000F:7F for key A00001."}},
      {"no-archives", {"ERROR CHK0002: kc007y11.dat employee code index - no archive records for A00001."}},
      {"employee-field", {"ERROR DATA0042: kc007y11.dat @00000F:01, employee data (EMP_REC) - clock."}},
      {"field", {"ERROR DATA0042: kc007y11.dat @00000F:01, employee data (EMP_REC) - clock."}},
      // In the free space of page 1, after a directory of five entries.
      {"signature", {"ERROR FILE0001: kc007y11.dat error sequence found at 042h, 12 bytes."}},
      // The first long record is the default employee record: unreadable,
      // it ends the data scan before the payroll details are met.
      {"piece-loop",
       {"ERROR RECORD1003: kc007y11.dat @000002:01, unable to read/expand data.",
        "ERROR DATA0099: kc007y11.dat  - unable to continue reading data file.",
        "ERROR CHK0098: kc007y11.dat  - no pay details record found."}},
      {"checksum:5",
       {"ERROR PAGE1009: kc007y11.dat database error 7.", "ERROR PAGE0001: kc007y11.dat page 5."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    kvtest::TempDir dir;
    kvtest::RunResult w = kvtest::runKvwrite({"file", "payroll", dir.file("kc007y11.dat"), "--tax-year", "111",
                                              "--employees", "2", "--archives", "2", "--damage", c.fault});
    ASSERT_EQ(w.status, 0) << w.err;
    EXPECT_EQ(errorLines(dir.path()), c.errors);
  }
  // Without the default employee record every employee and archive fails.
  kvtest::TempDir dir;
  ASSERT_EQ(kvtest::runKvwrite({"file", "payroll", dir.file("kc007y11.dat"), "--employees", "2", "--archives", "2",
                                "--damage", "no-default"})
                .status,
            0);
  Lines errors = errorLines(dir.path());
  // Two employees and two archives for each of them make 2 + 2 x 2 = 6 records, with one line for
  // each.
  EXPECT_EQ(errors.size(), 6u);
  for (const auto& line : errors) EXPECT_NE(line.find("unable to read/expand data."), std::string::npos) << line;
}

// Every employee record size, every tax year's layout, both page sizes and
// the longer payroll details: clean files check clean.
TEST(Kvwrite, CleanPayrollFilesOfEveryLayout) {
  // The files have different names and gather in this one directory, so the single kvcheck run at
  // the end covers them all.
  kvtest::TempDir dir;
  struct Case {
    const char* name;
    // Tax years are accepted in several forms: 95 goes with y95, while 100, 103 and the full 2001
    // go with y00, y03 and y01.
    const char* year;
    const char* size;
    const char* page;
  } cases[] = {{"kc001y95.dat", "95", "2248", "512"},  {"kc001y00.dat", "100", "2352", "2048"},
               {"kc001y01.dat", "2001", "2802", "512"}, {"kc001y03.dat", "103", "2878", "512"},
               {"kc001y05.dat", "105", "2890", "2048"}, {"kc001y09.dat", "109", "2894", "512"},
               {"kc001y12.dat", "112", "2914", "512"},  {"kc001y23.dat", "123", "2914", "2048"}};
  for (const auto& c : cases) {
    // A failed write must stop the test here. A file that was never made gives no error line, so
    // the check at the end would pass without it.
    ASSERT_EQ(kvtest::runKvwrite({"file", "payroll", dir.file(c.name), "--tax-year", c.year, "--employee-size",
                                  c.size, "--page-size", c.page, "--employees", "3", "--archives", "11"})
                  .status,
              0)
        << c.name;
  }
  // Company 2 keeps this name apart from the files above. The size must be one that kvwrite knows;
  // 4200 is refused in the usage test.
  ASSERT_EQ(kvtest::runKvwrite({"file", "payroll", dir.file("kc002y11.dat"), "--pay-details-size", "4393"}).status, 0);
  EXPECT_EQ(errorLines(dir.path()), Lines{});
}

TEST(Kvwrite, SampleDirectory) {
  kvtest::TempDir dir;
  // Only the path is made here, so kvwrite has to create the directory itself.
  std::string sample = dir.file("sample");
  kvtest::RunResult w = kvtest::runKvwrite({"sample", sample});
  ASSERT_EQ(w.status, 0) << w.err;
  // Files without a fault leave no trace in the error lines, so their presence is tested by name.
  // Only kc006y11.dat of these also appears in the list below.
  for (const char* name : {"kvconfig.dat", "kvsystem.dat", "kvbanks.dat", "kc001cpy.dat", "kc001y99.dat",
                           "kc005y12.dat", "kc006y11.dat"})
    EXPECT_TRUE(kvtest::fileExists(sample + "/" + name)) << name;
  // The order is part of the test: by company number, the company file first and then its years
  // rising. A file whose fault is added or changed needs its lines at that place. One fault can
  // fail record after record, as the twelve lines of kc004y10.dat show.
  Lines expected = {
      "ERROR DATA0182: kc002cpy.dat @000002:01, company data (P1DETS) - report ID.",
      "ERROR DATA0042: kc002y10.dat @00000F:01, employee data (EMP_REC) - clock.",
      "ERROR DATA1003: kc002y11.dat @00000F:01, unable to read/expand data.",
      "ERROR FILE0001: kc003cpy.dat error sequence found at 038Fh, 12 bytes.",
      "ERROR DATA1003: kc003y10.dat @00000E:04, unable to read/expand data.",
      "ERROR CHK0098: kc003y11.dat  - no pay details record found.",
      "ERROR PAGE1009: kc004cpy.dat database error 7.",
      "ERROR PAGE0001: kc004cpy.dat page 3.",
      "ERROR DATA1003: kc004y10.dat @00000D:04, unable to read/expand data.",
      "ERROR DATA1003: kc004y10.dat @00000E:01, unable to read/expand data.",
      "ERROR DATA1003: kc004y10.dat @00000E:02, unable to read/expand data.",
      "ERROR DATA1003: kc004y10.dat @00000E:03, unable to read/expand data.",
      "ERROR DATA1003: kc004y10.dat @00000F:01, unable to read/expand data.",
      "ERROR DATA1003: kc004y10.dat @00000F:02, unable to read/expand data.",
      "ERROR DATA1003: kc004y10.dat @00000F:03, unable to read/expand data.",
      "ERROR DATA1003: kc004y10.dat @000010:01, unable to read/expand data.",
      "ERROR DATA1003: kc004y10.dat @000010:02, unable to read/expand data.",
      "ERROR DATA1003: kc004y10.dat @000011:01, unable to read/expand data.",
      "ERROR DATA1003: kc004y10.dat @000011:02, unable to read/expand data.",
      "ERROR DATA1003: kc004y10.dat @000011:03, unable to read/expand data.",
      "ERROR DATA1003: kc004y11.dat @000010:0A, unable to read/expand data.",
      "ERROR PAGE1009: kc005y11.dat database error 7.",
      "ERROR PAGE0001: kc005y11.dat page 4.",
      "ERROR PAGE0001: kc006cpy.dat page 2.",
      "ERROR CHK0001: kc006y10.dat employee code index - no record at 00000F:7F for key A00001.",
      "ERROR CHK0002: kc006y11.dat employee code index - no archive records for A00001.",
  };
  EXPECT_EQ(errorLines(sample), expected);
  // The same command makes the same files.
  kvtest::RunResult again = kvtest::runKvwrite({"sample", dir.file("again")});
  ASSERT_EQ(again.status, 0);
  // The bytes are compared for a sound year file, a damaged one and the bank file. A time stamp or
  // an unseeded random value written into one of them would break this.
  for (const char* name : {"kc001y10.dat", "kc004y11.dat", "kvbanks.dat"})
    EXPECT_EQ(kvtest::readFileBytes(sample + "/" + name), kvtest::readFileBytes(dir.file("again") + "/" + name));
}

TEST(Kvwrite, BureauDirectory) {
  kvtest::TempDir dir;
  std::string clean = dir.file("clean");
  // The two forms of year are mixed on purpose of coverage: 2010 must give y10 files and 111 must
  // give y11 files.
  ASSERT_EQ(kvtest::runKvwrite({"bureau", clean, "--companies", "3", "--years", "2010,111", "--employees", "25",
                                "--archives", "13"})
                .status,
            0);
  // The names take in the first and the last company and both years; the next check shows that
  // numbering stops at the third company.
  for (const char* name : {"kvconfig.dat", "kvsystem.dat", "kvbanks.dat", "kc001cpy.dat", "kc003cpy.dat",
                           "kc001y10.dat", "kc003y11.dat"})
    EXPECT_TRUE(kvtest::fileExists(clean + "/" + name)) << name;
  EXPECT_FALSE(kvtest::fileExists(clean + "/kc004cpy.dat"));
  EXPECT_EQ(errorLines(clean), Lines{});

  std::string damaged = dir.file("damaged");
  ASSERT_EQ(kvtest::runKvwrite({"bureau", damaged, "--companies", "2", "--years", "99", "--employees", "3",
                                "--archives", "2", "--damage", "no-archives", "--page-size", "2048"})
                .status,
            0);
  // Two companies were made but just one line is expected, so the fault goes into company 1's year
  // file and company 2's must check clean.
  EXPECT_EQ(errorLines(damaged),
            Lines{"ERROR CHK0002: kc001y99.dat employee code index - no archive records for A00001."});
}

}  // namespace
