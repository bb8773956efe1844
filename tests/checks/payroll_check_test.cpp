// The payroll year file check, on whole payroll year files.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "checks/driver.h"
#include "checks/expansion.h"
#include "checks/scans.h"
#include "core/naming.h"
#include "tests/common/test_engine.h"
#include "tests/checks/payroll_file.h"
#include "tests/checks/scan_capture.h"
#include "tests/common/index_damage.h"
#include "tools/writer/damage.h"

namespace {

using codedtest::PayrollFileSpec;
using Lines = std::vector<std::string>;

// Used both to build the file's path and to start the check, so the expected "company 1" line and
// the result entry rest on it.
constexpr uint32_t COMPANY = 1;

// Each test gets a run, queue and driver of its own. A test describes a file, check() writes it to
// the temporary directory and runs the driver over it, and the printed lines, results and run
// fields are then compared.
class PayrollCheck : public ::testing::Test {
 protected:
  // Every scan starts switched on, and a test clears the options it does not want before calling
  // check(). The capture's constructor has already reset the run by now, so these settings last.
  void SetUp() override {
    driver_.clearResults();
    run.options.check_pages = run.options.check_indexes = run.options.check_records = true;
    run.options.check_data = true;
  }
  void TearDown() override { driver_.clearResults(); }

  // Writes the file for `tax_year` and checks it; the label of its lines.
  int check(const std::vector<uint8_t>& bytes, uint32_t tax_year = 112) {
    // The path is kept because error() puts it into the expected lines, so check() has to run
    // before error() is used.
    path_ = kv::buildFilePath(kv::KIND_PAYROLL_YEAR, COMPANY, tax_year, kv::EXT_DAT, dir_.path());
    kvw::writeFile(path_, bytes);
    return kv::checkPayrollYearFile(driver_, COMPANY, tax_year, dir_.path());
  }
  // Only lines with ERROR at the very start count. The scans' summary lines are indented, so "
  // 1 error found." is not picked up.
  std::vector<std::string> errors() const {
    std::vector<std::string> out;
    for (const auto& line : capture_.lines())
      if (line.rfind("ERROR", 0) == 0) out.push_back(line);
    return out;
  }
  // The number is padded to four digits: category CHK with 98 gives "ERROR CHK0098: ", then the
  // path, a space, the message and a full stop. A message that begins with " - " therefore follows
  // the path after two spaces.
  std::string error(const char* category, unsigned number, const std::string& message) const {
    char head[32];
    std::snprintf(head, sizeof head, "ERROR %s%04u: ", category, number);
    return head + path_ + " " + message + ".";
  }
  // The page takes six hex digits and the slot two, so page 5, slot 2 reads "@000005:02".
  static std::string id(uint32_t record_id) {
    char text[16];
    std::snprintf(text, sizeof text, "@%06X:%02X", kv::recordPage(record_id), kv::recordSlot(record_id));
    return text;
  }
  // Holds only for files built with the default page size of 512 in the spec.
  uint32_t pages(const std::vector<uint8_t>& bytes) const { return uint32_t(bytes.size() / 512); }

  // Declared first because the run reference, the queue and the driver below all refer to the run
  // it owns. Members are destroyed in reverse, so the driver and queue are gone before the capture
  // closes the run's output.
  scantest::Capture capture_;
  kv::RunState& run = capture_.run;
  kvtest::TempDir dir_;
  std::string path_;
  kv::CheckQueue queue_{run, kvtest::testEngine()};
  kv::CheckDriver driver_{run, queue_};
};

TEST_F(PayrollCheck, CleanFilePassesEveryScan) {
  codedtest::BuiltPayroll built = codedtest::buildPayrollFile(PayrollFileSpec{});
  ASSERT_EQ(check(built.bytes), 0);
  // Records: the directory, 2 defaults, 2 employees, 3 archives, 1 payslip
  // headings, 1 payroll details and the 3 index headers.
  const uint32_t records = 1 + 2 + 2 + 3 + 1 + 1 + 3;
  // The whole output is compared, which fixes the order of the scans as well as their counts. Tax
  // year 112 counts from 1900 to the closing year, hence 2011-2012.
  EXPECT_EQ(capture_.lines(),
            (Lines{"  Checking company 1 payroll files for tax year 2011-2012",
                   "    Page scan: " + std::to_string(pages(built.bytes)) + " pages checked, no errors found.",
                   "    Index scan: employee code index checked, no errors found.",
                   "    Index scan: employee ID index checked, no errors found.",
                   "    Index scan: pay details index checked, no errors found.",
                   "    Record scan: " + std::to_string(records) + " records read, no errors found.",
                   "    Cross check scan: employee code index checked, no errors found.",
                   "    Cross check scan: employee ID index checked, no errors found.",
                   "    Data scan: 2 employees, 3 archives read, no errors found.",
                   "    No errors found."}));
  EXPECT_EQ(run.file_employee_size, 2914u);
  EXPECT_EQ(run.records_tax_year, 112u);
  EXPECT_TRUE(run.pay_details_found);
  ASSERT_EQ(driver_.results().size(), 1u);
  ASSERT_EQ(driver_.results().front().entries.size(), 1u);
  const kv::ResultEntry& entry = driver_.results().front().entries.front();
  EXPECT_EQ(entry.kind, 4u);
  EXPECT_EQ(entry.company, COMPANY);
  EXPECT_EQ(entry.number, 112u);
  EXPECT_EQ(entry.errors, 0u);
}

// The three faults hit records that nothing else is coded against: archives build on the default
// record or an earlier archive, not on the employee record. Of 3 employees and 4 archives, one
// each is lost, which leaves the 2 and 3 in the summary.
TEST_F(PayrollCheck, EachExpansionFaultIsReportedAndTheScanGoesOn) {
  PayrollFileSpec spec;
  spec.employees = {{"ADAMS1", 1, 2}, {"BAKER1", 2, 1}, {"CLARK1", 3, 1}};
  spec.headings = 2;
  spec.damage = [](char kind, int index, codedtest::Buf& stored) {
    if (kind == 'E' && index == 0) stored[4] ^= 0x01;  // record CRC
    // Archive indexes run across employees, so this is the second archive of ADAMS1, and no later
    // archive uses it as its base.
    if (kind == 'A' && index == 1) {                   // difference code past the record
      stored.resize(6);
      stored.insert(stored.end(), {0xF0, 0xFF, 0xF0, 0xFF, 0x00, 0x00, 0xFF});
    }
    if (kind == 'H' && index == 0) stored.resize(3);  // no end code
  };
  codedtest::BuiltPayroll built = codedtest::buildPayrollFile(spec);
  ASSERT_EQ(check(built.bytes), 0);
  // The errors are expected in the order the builder stored the records: employee, archive, then
  // headings.
  EXPECT_EQ(errors(), (Lines{error("DATA", 1003, id(built.employee_ids[0]) + ", unable to read/expand data"),
                             error("DATA", 1003, id(built.archive_ids[1]) + ", unable to read/expand data"),
                             error("DATA", 1003, id(built.headings_ids[0]) + ", unable to read/expand data")}));
  Lines lines = capture_.lines();
  ASSERT_GE(lines.size(), 2u);
  // The records after each fault are still validated and counted.
  EXPECT_EQ(lines[lines.size() - 2], "    Data scan: 2 employees, 3 archives read, no errors found.");
  EXPECT_EQ(lines.back(), "    3 errors found.");
  EXPECT_EQ(driver_.results().front().entries.front().errors, 3u);
}

TEST_F(PayrollCheck, NoPayrollDetailsIsError98AfterTheCrossChecks) {
  PayrollFileSpec spec;
  spec.pay_details = false;
  // The pay details index is still built, only without keys, so the index scan has nothing to
  // report and the single error comes from the missing record.
  ASSERT_EQ(check(codedtest::buildPayrollFile(spec).bytes), 0);
  Lines lines = capture_.lines();
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[lines.size() - 4], "    Cross check scan: employee ID index checked, no errors found.");
  EXPECT_EQ(lines[lines.size() - 3], error("CHK", 98, " - no pay details record found"));
  // The missing record is reported before this closing line, so the data scan's own count includes
  // it.
  EXPECT_EQ(lines[lines.size() - 2], "    Data scan: 2 employees, 3 archives read, 1 error found.");
  EXPECT_EQ(lines.back(), "    1 error found.");
}

TEST_F(PayrollCheck, UnreadableCodedRecordEndsTheDataScanWithError99) {
  PayrollFileSpec spec;
  spec.employees = {{"ADAMS1", 1, 1}, {"BAKER1", 2, 1}};
  // The second employee is stored as a long record whose second piece lies
  // past the end of the file.
  spec.damage = [](char kind, int index, codedtest::Buf& stored) {
    // 1200 bytes cannot fit in one 512-byte page, which forces the record to be stored in pieces.
    if (kind == 'E' && index == 1) stored.resize(1200, 0);
  };
  codedtest::BuiltPayroll built = codedtest::buildPayrollFile(spec);
  std::vector<uint8_t> bytes = built.bytes;
  // The link is aimed four pages beyond the page count, so following it must fail.
  kvw::setNextPiece(bytes, 512, built.employee_ids[1], kvw::recordId(pages(bytes) + 4, 1));
  run.options.check_records = false;  // the data scan is the first to read it
  ASSERT_EQ(check(bytes), 0);
  // The payroll details come after the employees and are never seen; the
  // cross checks still run (no stop was requested) and leave their category.
  EXPECT_EQ(errors(), (Lines{error("DATA", 99, " - unable to continue reading data file"),
                             error("CHK", 98, " - no pay details record found")}));
  EXPECT_EQ(capture_.lines().back(), "    2 errors found.");
}

// The stored bytes keep the spec's 2914-byte layout in every case, and only the tax year passed to
// check() differs. The expected size can therefore come from nowhere but the year.
TEST_F(PayrollCheck, FileEmployeeSizeFromTheTaxYearWithoutADefaultEmployeeRecord) {
  run.options.check_pages = run.options.check_indexes = run.options.check_records = false;
  struct Case {
    uint32_t tax_year, size;
  };
  // Neighbouring years such as 99 and 100, or 111 and 112, pin where the size changes; 123 shows
  // that the last size carries on.
  for (Case c : {Case{99, 2248}, Case{100, 2352}, Case{101, 2802}, Case{103, 2878}, Case{105, 2890},
                 Case{111, 2894}, Case{112, 2914}, Case{123, 2914}}) {
    SCOPED_TRACE(c.tax_year);
    PayrollFileSpec spec;
    spec.default_employee = false;
    spec.employees = {{"ADAMS1", 1, 0}};
    spec.indexes = false;
    codedtest::BuiltPayroll built = codedtest::buildPayrollFile(spec);
    ASSERT_EQ(check(built.bytes, c.tax_year), 0);
    EXPECT_EQ(run.file_employee_size, c.size);
    // Without its default record no employee can be expanded.
    EXPECT_EQ(errors().back(), error("DATA", 1003, id(built.employee_ids[0]) + ", unable to read/expand data"));
  }
}

TEST_F(PayrollCheck, FileEmployeeSizeFromTheDefaultEmployeeRecord) {
  run.options.check_pages = run.options.check_indexes = run.options.check_records = false;
  PayrollFileSpec spec;
  // For tax year 112 the size by year would be 2914, so finding 2248 proves that the default
  // record takes precedence.
  spec.employee_size = 2248;
  spec.employees = {{"ADAMS1", 1, 1}};
  ASSERT_EQ(check(codedtest::buildPayrollFile(spec).bytes, 112), 0);
  EXPECT_EQ(run.file_employee_size, 2248u);
}

// The file lacks payroll details on purpose: with the data scan off, not even that may be
// reported.
TEST_F(PayrollCheck, IndexesWithoutDataScanNoCrossCheckNoDetailsTest) {
  run.options.check_data = false;
  PayrollFileSpec spec;
  spec.pay_details = false;
  ASSERT_EQ(check(codedtest::buildPayrollFile(spec).bytes), 0);
  EXPECT_TRUE(errors().empty());
  for (const auto& line : capture_.lines()) EXPECT_EQ(line.find("Cross check"), std::string::npos) << line;
  EXPECT_EQ(capture_.lines().back(), "    No errors found.");
}

// After the first index fails, the other two are not scanned and no record scan line appears. The
// data scan still prints its closing line, with nothing read although the file holds employees and
// archives.
TEST_F(PayrollCheck, IndexThatCannotBeOpenedStopsTheLaterScans) {
  PayrollFileSpec spec;
  spec.indexes = false;
  ASSERT_EQ(check(codedtest::buildPayrollFile(spec).bytes), 0);
  Lines lines = capture_.lines();
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[3], error("INDEX", 1, "error found in employee code index"));
  EXPECT_EQ(lines[4], "    Index scan: employee code index checked, 1 error found.");
  EXPECT_EQ(lines[5], "    Data scan: No employees, no archives read, no errors found.");
  EXPECT_EQ(lines[6], "    1 error found.");
}

// One bad index is enough to drop the cross check of the sound employee code index too, while the
// record and data scans still run in full.
TEST_F(PayrollCheck, FaultyIndexSuppressesBothCrossChecks) {
  codedtest::BuiltPayroll built = codedtest::buildPayrollFile(PayrollFileSpec{});
  std::vector<uint8_t> bytes = built.bytes;
  // The employee ID index's only leaf gets its first key twice: out of order.
  const kvw::BuiltIndex& ids = built.indexes[1];
  // With no levels above the leaves the root is itself the leaf, which the edit below relies on
  // when it writes leaf keys into the root node.
  ASSERT_EQ(ids.levels, 0u);
  // Keys here are 23 bytes wide, so the second key starts 23 bytes after the first. An equal
  // neighbour already breaks the order.
  kvtest::setNodeBytes(bytes, 512, ids.root, kvtest::LEAF_KEYS + 23,
                       kvtest::nodeBytes(bytes, 512, ids.root, kvtest::LEAF_KEYS, 23));
  ASSERT_EQ(check(bytes), 0);
  Lines lines = capture_.lines();
  EXPECT_EQ(errors().back(), error("INDEX", 1, "error found in employee ID index"));
  bool record_scan = false;
  for (const auto& line : lines) {
    EXPECT_EQ(line.find("Cross check"), std::string::npos) << line;
    record_scan |= line.rfind("    Record scan:", 0) == 0;
  }
  EXPECT_TRUE(record_scan);
  EXPECT_EQ(lines[lines.size() - 2], "    Data scan: 2 employees, 3 archives read, no errors found.");
}

TEST_F(PayrollCheck, StopRequestEndsWithoutClosingLines) {
  // Set before the check begins, so not even the heading line is printed and no result is
  // recorded.
  run.stop_requested = 1;
  EXPECT_EQ(check(codedtest::buildPayrollFile(PayrollFileSpec{}).bytes), kv::STOP_CODE);
  EXPECT_EQ(capture_.text(), "");
  EXPECT_TRUE(driver_.results().empty());
}

}  // namespace
