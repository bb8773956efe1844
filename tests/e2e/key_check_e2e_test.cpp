// kvcheck -k as users meet it: directories of files made by kvwrite, some
// with keys or long records that disagree with what they name and pass
// every other check, some with the sound shapes a payroll system leaves,
// which the key check must pass.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "tests/common/testutil.h"

namespace {

using Lines = std::vector<std::string>;

// kvwrite file KIND NAME ARGS... in `dir`.
void write(const kvtest::TempDir& dir, const std::string& kind, const std::string& name,
           std::vector<std::string> args = {}) {
  args.insert(args.begin(), {"file", kind, dir.file(name)});
  const kvtest::RunResult made = kvtest::runKvwrite(args);
  ASSERT_EQ(made.status, 0) << made.err;
}

kvtest::RunResult check(const kvtest::TempDir& dir, std::vector<std::string> options, const char* workers = "1") {
  kvtest::ScopedEnvironment env("KVCHECK_WORKERS", workers);
  options.push_back(dir.path());
  return kvtest::runKvcheck(options, dir.path());
}

// The lines of standard output that match `pattern`, the directory cut
// from them.
Lines linesMatching(const kvtest::TempDir& dir, const kvtest::RunResult& result, const std::string& pattern) {
  Lines out;
  const std::regex wanted(pattern);
  for (std::string line : kvtest::splitLines(result.out)) {
    if (!std::regex_search(line, wanted)) continue;
    // Either system's separator after the directory.
    const size_t at = line.find(dir.path());
    const size_t after = at + dir.path().size();
    if (at != std::string::npos && after < line.size() && (line[after] == '/' || line[after] == '\\'))
      line.erase(at, dir.path().size() + 1);
    out.push_back(line);
  }
  return out;
}

// Each fault passes -x (status 0) and -xk finds it with exactly these
// error lines.
TEST(KeyCheckE2E, FaultsThatPassEveryOtherCheckAreFound) {
  struct Case {
    const char* kind;
    const char* name;
    std::vector<std::string> args;
    Lines want;
  };
  const std::vector<Case> cases = {
      {"payroll", "kc001y11.dat", {"--damage", "key-other-number"},
       {"ERROR CHK0004: kc001y11.dat employee code index - key A00001 (employee 2) names @00000F:01, "
        "employee A00001 (1)."}},
      {"payroll", "kc001y11.dat", {"--damage", "keys-swapped"},
       {"ERROR CHK0004: kc001y11.dat employee code index - key A00001 (employee 1) names @000010:02, "
        "employee A00002 (2).",
        "ERROR CHK0004: kc001y11.dat employee code index - key A00002 (employee 2) names @00000F:01, "
        "employee A00001 (1)."}},
      {"payroll", "kc001y11.dat", {"--damage", "code-key-archive"},
       {"ERROR CHK0003: kc001y11.dat employee code index - key A00001 names @00000F:02, a PYARCHIVE record.",
        "ERROR CHK0006: kc001y11.dat @00000F:01, employee A00001 (1) is not in the employee code index."}},
      {"payroll", "kc001y11.dat", {"--damage", "id-key-other"},
       {"ERROR CHK0005: kc001y11.dat employee ID index - key 1:1 M1 (0) names @000011:01, an archive of "
        "employee 2.",
        "ERROR CHK0007: kc001y11.dat @00000F:02, archive of employee 1 is not in the employee ID index.",
        "ERROR CHK0008: kc001y11.dat employee ID index - @000011:01 is named by more than one key."}},
      {"payroll", "kc001y11.dat", {"--damage", "employee-no-key"},
       {"ERROR CHK0006: kc001y11.dat @00000F:01, employee A00001 (1) is not in the employee code index."}},
      {"payroll", "kc001y11.dat", {"--damage", "archive-no-key"},
       {"ERROR CHK0007: kc001y11.dat @00000F:02, archive of employee 1 is not in the employee ID index."}},
      {"company", "kc001cpy.dat", {"--damage", "piece-size"},
       {"ERROR RECORD1010: kc001cpy.dat @000002:01, pieces disagree on the record's size (947, 931)."}},
      {"company", "kc001cpy.dat", {"--damage", "piece-type"},
       {"ERROR RECORD1010: kc001cpy.dat @000002:01, pieces disagree on the record's type (33027, 33028)."}},
      {"company", "kc001cpy.dat", {"--damage", "piece-first"},
       {"ERROR RECORD1010: kc001cpy.dat @000002:01, pieces disagree on the record's first piece (16777218, "
        "33554434)."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.args.back());
    kvtest::TempDir dir;
    write(dir, c.kind, c.name, c.args);
    if (std::string(c.kind) == "payroll") write(dir, "company", "kc001cpy.dat");
    const kvtest::RunResult plain = check(dir, {"-x"});
    EXPECT_EQ(plain.status, 0) << plain.out;
    const kvtest::RunResult keys = check(dir, {"-xk"});
    EXPECT_EQ(keys.status, 1) << keys.out;
    EXPECT_EQ(linesMatching(dir, keys, "^ERROR"), c.want) << keys.out;
  }
}

// The key check's lines stand after the cross checks and before the
// payroll details test, in the form of the cross check lines; -dk runs the
// index scan it needs, and its summary counts its errors.
TEST(KeyCheckE2E, ScanLinesAndTheChecksItSwitchesOn) {
  kvtest::TempDir dir;
  write(dir, "payroll", "kc001y11.dat", {"--damage", "employee-no-key"});
  write(dir, "company", "kc001cpy.dat");
  const kvtest::RunResult keys = check(dir, {"-dk"});
  EXPECT_EQ(keys.status, 1) << keys.out;
  const Lines want = {
      "    Data scan: 2 records read, no errors found.",  // the company file
      "    Index scan: employee code index checked, no errors found.",
      "    Index scan: employee ID index checked, no errors found.",
      "    Index scan: pay details index checked, no errors found.",
      "    Cross check scan: employee code index checked, no errors found.",
      "    Cross check scan: employee ID index checked, no errors found.",
      // The start line stays on the screen when an error follows it.
      "    Key check scan: employee code index",
      "ERROR CHK0006: kc001y11.dat @00000F:01, employee A00001 (1) is not in the employee code index.",
      "    Key check scan: employee code index checked, 1 error found.",
      "    Key check scan: employee ID index checked, no errors found.",
      "    Data scan: 4 employees, 12 archives read, no errors found.",
  };
  EXPECT_EQ(linesMatching(dir, keys, "^(    (Index|Cross|Key|Data|Record|Page) |ERROR)"), want) << keys.out;
  // Without -k the same run has none of it.
  const kvtest::RunResult plain = check(dir, {"-di"});
  EXPECT_EQ(plain.status, 0) << plain.out;
  EXPECT_TRUE(linesMatching(dir, plain, "Key check").empty());
}

// A page that a key's cross check already reported as naming no record is
// not reported again by the key check.
TEST(KeyCheckE2E, KeysTheCrossChecksReportedAreNotReportedAgain) {
  kvtest::TempDir dir;
  write(dir, "payroll", "kc001y11.dat", {"--damage", "missing-record"});
  write(dir, "company", "kc001cpy.dat");
  const kvtest::RunResult keys = check(dir, {"-xk"});
  EXPECT_EQ(keys.status, 1);
  const Lines found = linesMatching(dir, keys, "^ERROR");
  ASSERT_EQ(found.size(), 2u) << keys.out;
  EXPECT_EQ(found[0].rfind("ERROR CHK0001: kc001y11.dat employee code index - no record at", 0), 0u) << found[0];
  // Its employee record is named by no key: that is the key check's.
  EXPECT_EQ(found[1], "ERROR CHK0006: kc001y11.dat @00000F:01, employee A00001 (1) is not in the employee code index.");
}

// A record that did not expand (reported as 1003) is neither compared nor
// missed: -xk reports what -x reports.
TEST(KeyCheckE2E, RecordsThatDidNotExpandAreNotReportedAgain) {
  for (const char* fault : {"crc", "diff-past-end"}) {
    SCOPED_TRACE(fault);
    kvtest::TempDir dir;
    write(dir, "payroll", "kc001y11.dat", {"--damage", fault});
    const kvtest::RunResult plain = check(dir, {"-x"});
    const kvtest::RunResult keys = check(dir, {"-xk"});
    const Lines errors = linesMatching(dir, plain, "^ERROR");
    ASSERT_EQ(errors.size(), 1u) << plain.out;
    EXPECT_NE(errors[0].find("DATA1003"), std::string::npos) << errors[0];
    EXPECT_EQ(linesMatching(dir, keys, "^ERROR"), errors) << keys.out;
    EXPECT_EQ(linesMatching(dir, keys, "Key check scan: .* checked, no errors found").size(), 2u) << keys.out;
  }
}

// The shapes a payroll system leaves (a deleted employee without a code
// key, archives kept only as bases without ID keys, the archives of an
// employee who left, long records, default records) give no error, with
// one process and with several.
TEST(KeyCheckE2E, SoundShapesGiveNoError) {
  kvtest::TempDir dir;
  const kvtest::RunResult made = kvtest::runKvwrite({"bureau", dir.path(), "--companies", "3", "--years",
                                                     "99,110,111,112", "--employees", "5", "--archives", "12",
                                                     "--shapes", "yes"});
  ASSERT_EQ(made.status, 0) << made.err;
  const kvtest::RunResult one = check(dir, {"-xk"}, "1");
  EXPECT_EQ(one.status, 0) << one.out;
  EXPECT_TRUE(linesMatching(dir, one, "^ERROR").empty()) << one.out;
  EXPECT_EQ(linesMatching(dir, one, "Key check scan: .* index checked, no errors found").size(), 3u * 4u * 2u);
  // The shapes are there: of 5 x 12 archives and the leaver's 12, the
  // first archives of the 2nd and 4th employees are passed over.
  EXPECT_EQ(linesMatching(dir, one, "Data scan: 5 employees, 70 archives read, no errors found").size(), 3u * 4u)
      << one.out;
  const kvtest::RunResult several = check(dir, {"-xk"}, "4");
  EXPECT_EQ(several.status, 0);
  EXPECT_EQ(several.out, one.out);
  // Apart from the key check's lines, -xk says what -x says.
  const kvtest::RunResult plain = check(dir, {"-x"}, "1");
  std::string without_keys;
  for (const std::string& line : kvtest::splitLines(one.out))
    if (line.find("Key check scan: ") == std::string::npos) without_keys += line + "\n";
  std::string plain_lines;
  for (const std::string& line : kvtest::splitLines(plain.out)) plain_lines += line + "\n";
  EXPECT_EQ(without_keys, plain_lines);
}

}  // namespace
