// The payroll file check prints exactly the same whether or not the
// expansions tell the employee check how each record differs from a base
// that passed it (the check then runs only the steps whose bytes changed),
// whether or not an archive takes over the expanded record of the kept
// archive it is based on instead of copying it, and whether a record with
// a long difference code has its CRC made over the whole record or from
// its runs' changes, whether a page is known unchanged since its archives
// were expanded by the page cache's read of it or by its bytes, and
// whether the record walk is taken up where it stopped (its record then
// found in the copy of its page from where the walk found it):
// on files whose employees and archives fail field checks here and there,
// along chains of archives, across tax years and employee sizes, on the
// writer's damaged payroll files and on files with bytes changed at random.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "checks/driver.h"
#include "checks/expansion.h"
#include "checks/scans.h"
#include "core/naming.h"
#include "tests/common/test_engine.h"
#include "tests/checks/payroll_file.h"
#include "tests/checks/scan_capture.h"
#include "tools/writer/damage.h"
#include "tools/writer/payroll_writer.h"

namespace {

constexpr uint32_t COMPANY = 1;

class EmployeeChangesTest : public ::testing::Test {
 protected:
  void TearDown() override {
    kvtest::testEngine().tuning.record_walk_resume = true;
    driver_.clearResults();
  }

  // Everything the check of `bytes` printed (every record listed), with the
  // changes told to the employee check or not, and bases taken over or not.
  std::string check(const std::vector<uint8_t>& bytes, uint32_t tax_year, bool changes, bool taking,
                    bool whole = false, bool reads = false) {
    scantest::Capture capture(run_, 5);
    kv::RunState& run = capture.run;
    kvtest::testEngine().tuning.record_walk_resume = reads;
    kv::ExpansionTuning& tuning = run.expansion_tuning;
    tuning.employee_changes = changes;
    tuning.base_taking = taking;
    tuning.whole_record_crc_code = whole ? 1 : SIZE_MAX;
    tuning.page_read_checks = reads;
    run.options.check_pages = run.options.check_indexes = run.options.check_records = true;
    run.options.check_data = true;
    const std::string path = kv::buildFilePath(kv::KIND_PAYROLL_YEAR, COMPANY, tax_year, kv::EXT_DAT, dir_.path());
    kvw::writeFile(path, bytes);
    const int status = kv::checkPayrollYearFile(driver_, COMPANY, tax_year, dir_.path());
    driver_.clearResults();
    return capture.text() + "\nstatus " + std::to_string(status) + " errors " +
           std::to_string(run.total_errors);
  }

  // Checks `bytes` every way; answers the output.
  std::string same(const std::vector<uint8_t>& bytes, uint32_t tax_year, const std::string& what) {
    const std::string plain = check(bytes, tax_year, false, false);
    EXPECT_EQ(check(bytes, tax_year, true, false), plain) << what << ", changes told";
    EXPECT_EQ(check(bytes, tax_year, false, true), plain) << what << ", bases taken";
    EXPECT_EQ(check(bytes, tax_year, false, false, true), plain) << what << ", whole-record CRCs";
    EXPECT_EQ(check(bytes, tax_year, false, false, false, true), plain) << what << ", page reads";
    EXPECT_EQ(check(bytes, tax_year, true, true, true, true), plain) << what << ", all";
    return plain;
  }

  kvtest::TempDir dir_;
  // The run the driver checks for; each check starts it afresh.
  kv::RunState run_;
  kv::CheckQueue queue_{run_, kvtest::testEngine()};
  kv::CheckDriver driver_{run_, queue_};
};

// Field errors among the records of archive chains: each record edited at
// random places (mostly inside the checked fields) or not at all, so that
// records pass and fail, bases that failed are followed by records that
// pass and the other way round, and changes touch failing fields or not.
TEST_F(EmployeeChangesTest, SameOutputWithFieldErrorsAlongArchiveChains) {
  std::mt19937 random(4711);
  const uint32_t sizes[] = {2914, 2894, 2248};
  const uint32_t years[] = {99, 105, 112};
  std::string all;
  for (int round = 0; round < 40; ++round) {
    codedtest::PayrollFileSpec spec;
    spec.page_size = round % 3 == 0 ? 2048 : 512 << (random() % 2);
    spec.employee_size = sizes[random() % 3];
    spec.employees.clear();
    const int employees = 2 + int(random() % 4);
    for (int e = 0; e < employees; ++e) {
      std::string code = "EMP00" + std::to_string(e);
      spec.employees.push_back({code.substr(0, 6), uint32_t(10 + e), 1 + int(random() % 9)});
    }
    const uint32_t size = spec.employee_size;
    // Half the files have archives based on any earlier one, or on the
    // default record, so that a base serves several records.
    if (round % 2) spec.archive_base = [&random](int a) { return int(random() % uint32_t(a + 1)) - 1; };
    spec.edit = [&random, size](char kind, int, codedtest::Buf& expanded) {
      // Archives one after another with the same last run period differ in
      // their other fields and their cancel flags only.
      if (kind == 'A' && random() % 2 == 0) expanded[17] = 0;
      const uint32_t edits = random() % 4 == 0 ? 1 + random() % 3 : 0;
      for (uint32_t k = 0; k < edits; ++k) {
        const size_t at = random() % 2 ? random() % 1460 : random() % size;
        switch (random() % 3) {
          case 0: expanded[at] = uint8_t(random()); break;
          case 1: expanded[at] = 0; break;
          default: expanded[at] = ' ';
        }
      }
    };
    // The cancel flag, kept outside the record CRC, changed in some stored
    // records.
    spec.damage = [&random](char kind, int, codedtest::Buf& stored) {
      if (kind != 'H' && random() % 3 == 0) stored[1] = uint8_t((stored[1] & ~3) | random() % 4);
    };
    const codedtest::BuiltPayroll built = codedtest::buildPayrollFile(spec);
    all += same(built.bytes, years[random() % 3], "round " + std::to_string(round));
  }
  // Records failed field checks, and others passed them.
  EXPECT_NE(all.find("archive data (EMP_REC) - "), std::string::npos);
  EXPECT_NE(all.find("employee data (EMP_REC) - "), std::string::npos);
  EXPECT_NE(all.find("no errors found"), std::string::npos);
  EXPECT_NE(all.find("cancel flag"), std::string::npos);
}

// The writer's damaged payroll files, and its clean files with bytes
// changed at random in their records (each change restamps its page, so the
// data scan still reads them): expansion failures, records that cannot be
// read and scans that end early, with the record checks between them.
TEST_F(EmployeeChangesTest, SameOutputOnDamagedAndMutatedPayrollFiles) {
  const kvw::PayrollFault faults[] = {
      kvw::PayrollFault::none,          kvw::PayrollFault::crc_mismatch,     kvw::PayrollFault::difference_past_end,
      kvw::PayrollFault::chain_of_ten,  kvw::PayrollFault::missing_default,  kvw::PayrollFault::no_pay_details,
      kvw::PayrollFault::key_missing_record, kvw::PayrollFault::no_archives, kvw::PayrollFault::field,
  };
  for (const kvw::PayrollFault fault : faults) {
    kvw::PayrollYearSpec spec;
    spec.tax_year = 112;
    spec.employees = 5;
    spec.archives = 12;
    spec.page_size = 1024;
    spec.fault = fault;
    const kvw::PayrollYearFile file = kvw::payrollYearFile(spec);
    same(file.bytes, spec.tax_year, "fault " + std::to_string(int(fault)));
  }

  std::mt19937 random(90210);
  kvw::PayrollYearSpec spec;
  spec.tax_year = 111;
  spec.employees = 6;
  spec.archives = 9;
  spec.page_size = 1024;
  const kvw::PayrollYearFile clean = kvw::payrollYearFile(spec);
  std::vector<uint32_t> records = clean.archive_records;
  records.insert(records.end(), clean.employee_records.begin(), clean.employee_records.end());
  for (int round = 0; round < 60; ++round) {
    std::vector<uint8_t> bytes = clean.bytes;
    for (uint32_t changes = 1 + random() % 4; changes > 0; --changes) {
      const uint32_t record = records[random() % records.size()];
      const size_t at = kvw::recordDataOffset(bytes, spec.page_size, record) + random() % 64;
      kvw::patchBytes(bytes, spec.page_size, at, {uint8_t(random())});
    }
    same(bytes, spec.tax_year, "mutation round " + std::to_string(round));
  }
}

}  // namespace
