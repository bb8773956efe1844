// The payroll year file check as users meet it: kvcheck run on a company's
// directory holding its company file and a payroll year file made by the
// payroll writer.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "tests/common/testutil.h"
#include "tools/writer/payroll_writer.h"
#include "tools/writer/records_writer.h"
#include "tools/writer/writer.h"

namespace {

using Lines = std::vector<std::string>;

// Each test builds a payroll year file in memory, has check() store it in dir_ and run kvcheck
// there, then cuts that file's block out of the output with payrollLines(). The directory must
// outlive the run, since payrollLines() also needs its path to shorten the error lines.
class PayrollE2E : public ::testing::Test {
 protected:
  // Writes both files first, then runs kvcheck from the same directory. The tax year passed here
  // only picks the file name, so callers hand over the spec's own year to keep name and contents
  // in step. A caller's options replace the default four scans rather than adding to them.
  kvtest::RunResult check(const kvw::PayrollYearFile& file, uint32_t tax_year,
                          std::vector<std::string> options = {"-p", "-i", "-r", "-d"}) {
    kvw::writeFile(dir_.file(kvw::companyFileName(1)), kvw::companyFile(kvw::companyRecord("Acme Ltd")));
    kvw::writeFile(dir_.file(kvw::payrollYearFileName(1, tax_year)), file.bytes);
    // The directory and then the company number go after the options, so the run is limited to
    // company 1 in this directory.
    options.push_back(dir_.path());
    options.push_back("1");
    return kvtest::runKvcheck(options, dir_.path());
  }
  // The payroll year file's lines, from its heading to its closing line,
  // with the directory cut from error lines.
  Lines payrollLines(const kvtest::RunResult& result) const {
    Lines out;
    // Lines before the heading are dropped; if the heading never appears the result is empty,
    // which the callers' size checks then catch.
    bool in = false;
    for (std::string line : kvtest::splitLines(result.out)) {
      // rfind with position 0 can only match at the start of the line, so this is a prefix test.
      if (line.rfind("  Checking company 1 payroll files", 0) == 0) in = true;
      if (!in) continue;
      size_t at = line.find(dir_.path() + "/");
      // The extra character is the slash, leaving the bare file name. Only the first occurrence in
      // a line is cut.
      if (at != std::string::npos) line.erase(at, dir_.path().size() + 1);
      out.push_back(line);
      // The whole line must match, so a scan line ending in "no errors found." does not stop the
      // loop. Stopping here keeps the run's final summary out of the block.
      if (std::regex_match(line, std::regex("    (No errors|[0-9]+ errors?) found\\."))) break;
    }
    return out;
  }
  static Lines errorLines(const Lines& lines) {
    Lines out;
    for (const auto& line : lines)
      if (line.rfind("ERROR", 0) == 0) out.push_back(line);
    return out;
  }
  static std::string id(uint32_t record_id) {
    char text[16];
    // The low 24 bits come first as six hex digits, then the top byte as two: 0x02000A1F gives
    // "000A1F:02". That is nine characters and a terminator, well within the buffer.
    std::snprintf(text, sizeof text, "%06X:%02X", record_id & 0xFFFFFF, record_id >> 24);
    return text;
  }
  kvtest::TempDir dir_;
};

TEST_F(PayrollE2E, CleanFilePassesEveryScan) {
  kvw::PayrollYearSpec spec;
  // Tax years count from 1900 and name the year's end: 111 is 2011, shown as 2010-2011.
  spec.tax_year = 111;
  kvw::PayrollYearFile file = kvw::payrollYearFile(spec);
  kvtest::RunResult result = check(file, spec.tax_year);
  EXPECT_EQ(result.status, 0) << result.out << result.err;
  Lines lines = payrollLines(result);
  // Fatal on a mismatch, because the checks below index all ten lines.
  ASSERT_EQ(lines.size(), 10u) << result.out;
  // The page scan must account for the whole file, counted in pages of 512 bytes.
  const std::string pages = std::to_string(file.bytes.size() / 512);
  EXPECT_EQ(lines[0], "  Checking company 1 payroll files for tax year 2010-2011");
  EXPECT_EQ(lines[1], "    Page scan: " + pages + " pages checked, no errors found.");
  EXPECT_EQ(lines[2], "    Index scan: employee code index checked, no errors found.");
  EXPECT_EQ(lines[3], "    Index scan: employee ID index checked, no errors found.");
  EXPECT_EQ(lines[4], "    Index scan: pay details index checked, no errors found.");
  std::smatch records;
  ASSERT_TRUE(std::regex_match(lines[5], records, std::regex("    Record scan: ([0-9]+) records read, no errors found\\.")))
      << lines[5];
  // Only a lower bound of 19 records is held here, not an exact count.
  EXPECT_GE(std::stoul(records[1]), 4u + 12u + 2u + 1u);
  EXPECT_EQ(lines[6], "    Cross check scan: employee code index checked, no errors found.");
  EXPECT_EQ(lines[7], "    Cross check scan: employee ID index checked, no errors found.");
  EXPECT_EQ(lines[8], "    Data scan: 4 employees, 12 archives read, no errors found.");
  EXPECT_EQ(lines[9], "    No errors found.");
}

// Each fault of the writer and the error lines it must give.
struct FaultCase {
  // Also becomes the test's name suffix, so it must be unique and hold only characters GoogleTest
  // accepts in names.
  const char* name;
  kvw::PayrollFault fault;
  uint32_t tax_year;
  // Expected error lines as (prefix, text after the file name) with "%ID"
  // standing for the damaged record's id.
  std::vector<std::pair<std::string, std::string>> errors;
  // The whole expected data scan line, which stands just before the block's closing line.
  const char* data_line;
};

// GoogleTest finds this by argument lookup and prints the case's name instead of the struct's raw
// bytes.
void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class PayrollFaults : public PayrollE2E, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(PayrollFaults, ErrorLines) {
  const FaultCase& c = GetParam();
  kvw::PayrollYearSpec spec;
  spec.tax_year = c.tax_year;
  spec.fault = c.fault;
  kvw::PayrollYearFile file = kvw::payrollYearFile(spec);
  kvtest::RunResult result = check(file, c.tax_year);
  EXPECT_EQ(result.status, 1) << result.out;
  Lines lines = payrollLines(result);
  Lines errors = errorLines(lines);
  // Equal counts make the indexing below valid and rule out extra errors; the lines are then
  // compared by position, so their order matters too.
  ASSERT_EQ(errors.size(), c.errors.size()) << result.out;
  const std::string name = kvw::payrollYearFileName(1, c.tax_year);
  for (size_t i = 0; i < errors.size(); ++i) {
    std::string text = c.errors[i].second;
    size_t at = text.find("%ID");
    if (at != std::string::npos) text.replace(at, 3, id(file.damaged_record));
    EXPECT_EQ(errors[i].rfind(c.errors[i].first, 0), 0u) << errors[i];
    // The text may stand anywhere in the line, so an expected text that ends in "for key " still
    // matches when the key follows it.
    EXPECT_NE(errors[i].find(" " + text), std::string::npos) << errors[i] << " / " << text;
  }
  // Without two lines, the unsigned size() - 2 below would wrap around.
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2], c.data_line);
}

const std::string UNABLE = ", unable to read/expand data.";

// Against the clean file's 4 employees and 12 archives, the data lines show what each fault costs:
// a bad record leaves 3 employees, an employee without archives leaves 9 archives. Only the
// missing pay details are counted as an error on the data line itself; the other cases expect an
// error line although that line says none were found.
INSTANTIATE_TEST_SUITE_P(
    Payroll, PayrollFaults,
    ::testing::Values(
        FaultCase{"CrcMismatch", kvw::PayrollFault::crc_mismatch, 111,
                  {{"ERROR DATA1003: ", "@%ID" + UNABLE}},
                  "    Data scan: 3 employees, 12 archives read, no errors found."},
        FaultCase{"DifferencePastEnd", kvw::PayrollFault::difference_past_end, 112,
                  {{"ERROR DATA1003: ", "@%ID" + UNABLE}},
                  "    Data scan: 3 employees, 12 archives read, no errors found."},
        FaultCase{"ChainOfTen", kvw::PayrollFault::chain_of_ten, 111,
                  {{"ERROR DATA1003: ", "@%ID" + UNABLE}},
                  "    Data scan: 4 employees, 18 archives read, no errors found."},  // 9 + 10 archives, the tenth fails
        FaultCase{"NoPayrollDetails", kvw::PayrollFault::no_pay_details, 111,
                  {{"ERROR CHK0098: ", " - no pay details record found."}},
                  "    Data scan: 4 employees, 12 archives read, 1 error found."},
        FaultCase{"KeyNamingAMissingRecord", kvw::PayrollFault::key_missing_record, 111,
                  {{"ERROR CHK0001: ", "employee code index - no record at %ID for key "}},
                  "    Data scan: 4 employees, 12 archives read, no errors found."},
        FaultCase{"EmployeeWithoutArchives", kvw::PayrollFault::no_archives, 111,
                  {{"ERROR CHK0002: ", "employee code index - no archive records for "}},
                  "    Data scan: 4 employees, 9 archives read, no errors found."}),
    [](const ::testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.name); });

TEST_F(PayrollE2E, MissingDefaultEmployeeRecordFailsEveryEmployeeAndArchive) {
  kvw::PayrollYearSpec spec;
  spec.tax_year = 99;
  spec.fault = kvw::PayrollFault::missing_default;
  kvw::PayrollYearFile file = kvw::payrollYearFile(spec);
  kvtest::RunResult result = check(file, spec.tax_year);
  EXPECT_EQ(result.status, 1);
  Lines lines = payrollLines(result);
  Lines errors = errorLines(lines);
  // Every employee and archive record is expected to fail, so both lists together give the number
  // of errors.
  std::vector<uint32_t> coded = file.employee_records;
  coded.insert(coded.end(), file.archive_records.begin(), file.archive_records.end());
  ASSERT_EQ(errors.size(), coded.size()) << result.out;
  for (uint32_t record : coded) {
    bool found = false;
    // Errors may come in any order, so each record is looked for in all of them.
    for (const auto& line : errors)
      found |= line.rfind("ERROR DATA1003: ", 0) == 0 && line.find("@" + id(record) + UNABLE) != std::string::npos;
    EXPECT_TRUE(found) << id(record);
  }
  EXPECT_EQ(lines.front(), "  Checking company 1 payroll files for tax year 1998-1999");
  EXPECT_EQ(lines.back(), "    " + std::to_string(coded.size()) + " errors found.");
}

TEST_F(PayrollE2E, IndexesWithoutTheDataScan) {
  kvw::PayrollYearSpec spec;
  // With the data scan on, this fault gives CHK0098; with "-i" alone it must go unnoticed and the
  // status stay 0.
  spec.fault = kvw::PayrollFault::no_pay_details;
  kvtest::RunResult result = check(kvw::payrollYearFile(spec), spec.tax_year, {"-i"});
  EXPECT_EQ(result.status, 0) << result.out;
  Lines lines = payrollLines(result);
  // Comparing the whole block also proves that no page, record or cross check line is printed,
  // while the data scan line still appears with nothing counted.
  EXPECT_EQ(lines, (Lines{"  Checking company 1 payroll files for tax year 2010-2011",
                          "    Index scan: employee code index checked, no errors found.",
                          "    Index scan: employee ID index checked, no errors found.",
                          "    Index scan: pay details index checked, no errors found.",
                          "    Data scan: No employees, no archives read, no errors found.",
                          "    No errors found."}));
}

}  // namespace
