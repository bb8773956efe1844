// The check of a payroll year file: signature, pages, the three indexes,
// records, a data scan that expands the coded payroll records before they
// are validated, the cross checks between indexes and records, and the test
// that the file holds its payroll details record.
#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "checks/driver.h"
#include "checks/expansion.h"
#include "checks/scans.h"
#include "engine/coding.h"
#include "core/naming.h"
#include "core/output.h"
#include "core/run_state.h"
#include "platform/platform.h"
#include "records/records.h"

namespace kv {

namespace {

constexpr uint32_t OPEN_DATA_FILE_MODE = 32;  // read only, others may read
constexpr uint8_t ARCHIVE_PASSED_OVER = 0x04;  // bit 2 of a stored archive's second byte

// The stored employee size of a tax year's files, for a file whose default
// employee record cannot be read.
uint32_t fallbackEmployeeSize(uint32_t tax_year) {
  if (tax_year < 100) return 2248;
  if (tax_year == 100) return 2352;
  if (tax_year == 101) return 2802;
  if (tax_year <= 103) return 2878;
  if (tax_year <= 105) return 2890;
  if (tax_year <= 111) return 2894;
  return 2914;
}

static_assert(EXPANDED_EMPLOYEE_SIZE <= EXPANDED_PAYSLIP_HEADINGS_SIZE);

// Where the data scan of a payroll year file sends its records: the
// handler, its context, the memo of the file's employee check and the run
// the records are checked for.
struct DataSink {
  CheckEvents handler;
  const char* context;
  EmployeeCheckMemo* memo;
  RunState* run;
};

int sendData(const DataSink& sink, int status, uint32_t record_id, uint32_t type, const uint8_t* data, uint32_t size,
             const EmployeeChanges* changes = nullptr, uint64_t* passes = nullptr) {
  DataScanRecord record{status, record_id, type, size, data, changes, passes, sink.memo, sink.run};
  return sink.handler ? sink.handler(EV_DATA_READ, &record, sink.context) : 0;
}

// Sends an expanded record. Every byte of a record that expanded was
// written by its expansion; one that failed is only reported, and is sent
// as zero bytes, so nothing of an earlier record is ever handed on.
int sendExpanded(const DataSink& sink, int status, uint32_t record_id, uint32_t type, uint8_t* data, uint32_t size) {
  if (status != 0) std::memset(data, 0, size);
  return sendData(sink, status, record_id, type, data, size);
}

// What the key check takes of an expanded employee or archive record: its
// employee code (offset 0, 6 characters), its employee number (offset 7)
// and, for an employee, its delete flag (offset 11). A record that did not
// expand is noted as present, with nothing to compare.
constexpr size_t EXPANDED_CODE = 0, EXPANDED_NUMBER = 7, EXPANDED_DELETE_FLAG = 11;

void noteKeyFacts(KeyCheckFacts* facts, uint32_t record_id, uint8_t kind, const uint8_t* expanded, bool expanded_ok,
                  uint8_t flags = 0) {
  if (!facts) return;
  KeyCheckRecord record;
  record.record_id = record_id;
  record.kind = kind;
  record.flags = flags;
  if (!expanded_ok) {
    record.flags |= KeyCheckRecord::NOT_COMPARED;
  } else {
    std::memcpy(record.code, expanded + EXPANDED_CODE, sizeof record.code);
    record.employee_number = u32At(expanded + EXPANDED_NUMBER);
    if (kind == KeyCheckRecord::EMPLOYEE && u16At(expanded + EXPANDED_DELETE_FLAG) != 0)
      record.flags |= KeyCheckRecord::DELETED;
  }
  facts->add(record);
}

// One archive record: read from a copy of its page, since its bases are
// found in the same page.
int scanArchive(DataFile& file, PayrollExpansion& expansion, uint32_t record_id, const DataSink& sink,
                KeyCheckFacts* facts) {
  std::vector<uint8_t>& scan_stored = expansion.storedRecord();
  const uint32_t page_number = recordPage(record_id);
  PageRef page;
  int status = getPage(file, page_number, page);
  if (status != 0) return status;
  // The copy is the one held with the archives kept from the page. It holds
  // the page's bytes, so the record is read from the page itself, where
  // the record walk has just found its slot.
  const Bytes page_copy = expansion.archivePage(page, page_number);
  status = readStoredRecordInPage(file, page, page_number, recordSlot(record_id), scan_stored);
  if (status != 0) return status;  // 1: the slot is gone, the scan ends as after the last record
  const bool passed_over = scan_stored.size() > 1 && (scan_stored[1] & ARCHIVE_PASSED_OVER);
  if (passed_over && !facts) return 0;
  uint8_t* out = expansion.expandedRecord();
  if (!out) return -1;
  if (passed_over) {
    // Not validated, nor reported when it does not expand; the key check
    // still needs its employee number. It is expanded and kept from the
    // page as the archives based on it would expand and keep it.
    const uint8_t* expanded = out;
    const int expanded_status = expansion.expandArchiveKept(page_copy, page_number, recordSlot(record_id), scan_stored,
                                                            std::span<uint8_t>(out, EXPANDED_EMPLOYEE_SIZE), expanded);
    noteKeyFacts(facts, record_id, KeyCheckRecord::ARCHIVE, expanded, expanded_status == 0,
                 KeyCheckRecord::PASSED_OVER);
    return 0;
  }
  const uint8_t* expanded = out;
  const EmployeeChanges* changes = nullptr;
  const uint32_t slot = recordSlot(record_id);
  const int expanded_status = expansion.expandArchiveForCheck(page_copy, page_number, slot, scan_stored,
                                                              std::span<uint8_t>(out, EXPANDED_EMPLOYEE_SIZE),
                                                              expanded, changes);
  noteKeyFacts(facts, record_id, KeyCheckRecord::ARCHIVE, expanded, expanded_status == 0);
  if (expanded_status != 0)
    return sendExpanded(sink, expanded_status, record_id, REC_PYARCHIVE, out, EXPANDED_EMPLOYEE_SIZE);
  // The archives based on this one learn from its check which steps pass
  // on it.
  uint64_t passes = 0;
  status = sendData(sink, 0, record_id, REC_PYARCHIVE, expanded, EXPANDED_EMPLOYEE_SIZE, changes, &passes);
  expansion.noteArchivePasses(slot, passes, recordsTaxYear(*sink.run));
  return status;
}

// Employee and payslip headings records: read, expand into `size` bytes.
int scanCoded(DataFile& file, PayrollExpansion& expansion, uint32_t record_id, uint32_t type, uint32_t size,
              int (PayrollExpansion::*expand)(Bytes, std::span<uint8_t>), const DataSink& sink,
              KeyCheckFacts* facts = nullptr) {
  std::vector<uint8_t>& scan_stored = expansion.storedRecord();
  uint32_t stored_size = 0, stored_type = 0;
  int status = readRecordAlloc(file, record_id, scan_stored, &stored_size, &stored_type);
  if (status != 0) return status;
  uint8_t* out = expansion.expandedRecord();
  if (!out) return -1;
  const int expanded_status = (expansion.*expand)(scan_stored, std::span<uint8_t>(out, size));
  if (type == REC_EMP_REC) noteKeyFacts(facts, record_id, KeyCheckRecord::EMPLOYEE, out, expanded_status == 0);
  return sendExpanded(sink, expanded_status, record_id, type, out, size);
}

int scanDefaultCoded(DataFile& file, uint32_t record_id, const DataSink& sink) {
  std::vector<uint8_t> stored;
  uint32_t stored_size = 0, stored_type = 0;
  int status = readRecordAlloc(file, record_id, stored, &stored_size, &stored_type);
  if (status != 0) return status;
  const uint32_t expected = defaultCodedSize(u16(stored, 2));
  if (expected == 0) {
    // Handed on unexpanded from its inner type word.
    size_t skip = std::min<size_t>(2, stored.size());
    return sendData(sink, 0, record_id, REC_DEFREC, stored.data() + skip, uint32_t(stored.size() - skip));
  }
  Block out = memAllocZeroed(size_t(expected) + 2, 1);
  if (!out) return -1;
  int expansion = expandDefaultCoded(stored, std::span<uint8_t>(out.get(), size_t(expected) + 2));
  return sendData(sink, expansion, record_id, REC_DEFREC, out.get(), expected);
}

}  // namespace

int payrollDataScan(FileCheck& check, const CheckEvents& handler, const char* context, KeyCheckFacts* facts) {
  return payrollDataScan(check.run, *check.file, *check.expansion, handler, context, facts, &check.employee_memo);
}

int payrollDataScan(RunState& run, DataFile& file, PayrollExpansion& expansion, const CheckEvents& handler,
                    const char* context, KeyCheckFacts* facts, EmployeeCheckMemo* memo) {
  const DataSink sink{handler, context, memo, &run};
  std::vector<uint8_t>& scan_stored = expansion.storedRecord();
  uint32_t record_id = 0;
  int status = 0;
  while (status == 0) {
    // Archives that are passed over send no event, so the stop test is
    // made here as well as in the handler.
    if (stopRequested(run)) {
      status = STOP_CODE;
      break;
    }
    uint32_t type = 0, size = 0;
    status = nextRecord(file, record_id, nullptr, 0, &size, &type);
    if (status != 0) break;
    switch (type) {
      case REC_PYARCHIVE:
        status = scanArchive(file, expansion, record_id, sink, facts);
        break;
      case REC_EMP_REC:
        status = scanCoded(file, expansion, record_id, REC_EMP_REC, EXPANDED_EMPLOYEE_SIZE,
                           &PayrollExpansion::expandEmployee, sink, facts);
        break;
      case REC_CDPYARC:
        status = scanCoded(file, expansion, record_id, REC_CDPYARC, EXPANDED_PAYSLIP_HEADINGS_SIZE,
                           &PayrollExpansion::expandPayslipHeadings, sink);
        break;
      case REC_DEFREC:
        status = scanDefaultCoded(file, record_id, sink);
        break;
      default: {
        uint32_t read_size = 0, read_type = 0;
        // Other types that cannot be read are passed over: the record scan
        // reports them.
        if (readRecordAlloc(file, record_id, scan_stored, &read_size, &read_type) != 0) break;
        status = sendData(sink, 0, record_id, type, scan_stored.data(), uint32_t(scan_stored.size()));
        break;
      }
    }
  }
  if (status == 1) status = 0;
  if (facts) facts->finish();
  return status;
}

int checkPayrollYearFile(CheckDriver& driver, uint32_t company, uint32_t tax_year, const std::string& directory) {
  RunState& run = driver.run();
  if (stopRequested(run)) return STOP_CODE;
  releaseCompanyFiles(driver.engine());

  run.file_errors = 0;
  run.checks_run = 0;
  run.scan_errors = 0;
  run.page_count = 0;
  run.record_count = 0;
  run.employee_count = 0;
  run.archive_count = 0;
  run.payslip_headings_count = 0;
  setRecordsTaxYear(run, tax_year);

  const std::string path = buildFilePath(KIND_PAYROLL_YEAR, company, tax_year, EXT_DAT, directory);
  run.current_file_label = path;
  printAt3(run, "  Checking company %u payroll files for tax year %u-%u\n", company, tax_year + 1899, tax_year + 1900);
  FileCheck check(run, driver.engine(), path);
  signatureScan(check);

  if (!stopRequested(run)) {
    const RunOptions& options = run.options;
    run.scan_errors = 0;
    run.pay_details_found = false;
    DataFilePtr& file = check.file;
    int status = openDataFile(check.engine, path.c_str(), OPEN_DATA_FILE_MODE, file);

    if (options.check_pages && status == 0 && !stopRequested(run)) {
      run.checks_run |= CHECK_RUN_PAGES;
      status = pageScan(*file, checkEvents(run), nullptr);
    }

    bool index_clean = false;
    if (options.check_indexes && status == 0 && !stopRequested(run)) {
      run.checks_run |= CHECK_RUN_INDEXES;
      const uint32_t errors_before = run.total_errors;
      status = indexScan(*file, 1, EMPLOYEE_CODE_INDEX, checkEvents(run), "employee code");
      if (status == 0) status = indexScan(*file, 2, EMPLOYEE_ID_INDEX, checkEvents(run), "employee ID");
      if (status == 0) status = indexScan(*file, 3, PAY_DETAILS_INDEX, checkEvents(run), "pay details");
      index_clean = status == 0 && run.total_errors == errors_before;
    }

    if (options.check_records && status == 0 && !stopRequested(run)) {
      run.checks_run |= CHECK_RUN_RECORDS;
      status = recordScan(check, checkEvents(run), nullptr);
    }

    if (options.check_data && status == 0 && !stopRequested(run)) {
      uint32_t employee_size = 0;
      if (probeDefaultSize(*file, REC_EMP_REC, EXPANDED_EMPLOYEE_SIZE, employee_size) != 0)
        employee_size = fallbackEmployeeSize(tax_year);
      setFileEmployeeSize(run, employee_size);
      // The file's expansion, with what it keeps from record to record, is
      // this file's check's own.
      check.expansion.emplace(file.get(), employee_size, run.expansion_tuning);

      // What the key check compares is collected by the data scan, and
      // freed with the file's check.
      KeyCheckFacts facts;
      KeyCheckFacts* const key_facts = options.check_keys ? &facts : nullptr;
      run.checks_run |= CHECK_RUN_DATA;
      const int data_status = payrollDataScan(check, checkEvents(run), nullptr, key_facts);
      if (data_status != 0) reportError(run, 99, " - unable to continue reading data file");
      if (!stopRequested(run) && index_clean) {
        run.checks_run |= CHECK_RUN_CROSS;
        // The key check tallies the keys as the cross checks walk them.
        const bool keys = key_facts != nullptr && data_status == 0;
        std::optional<KeyTally> codes, ids;
        if (keys) {
          codes.emplace(facts, KeyCheckRecord::EMPLOYEE);
          ids.emplace(facts, KeyCheckRecord::ARCHIVE);
        }
        if (crossCheckEmployeeCode(*file, checkEvents(run), "employee code", keys ? &*codes : nullptr) == 0 &&
            crossCheckEmployeeId(*file, checkEvents(run), "employee ID", keys ? &*ids : nullptr) == 0 && keys &&
            !stopRequested(run)) {
          run.checks_run |= CHECK_RUN_KEYS;
          keyCheck(*file, checkEvents(run), *codes, *ids);
        }
      }
      if (!run.pay_details_found) reportError(run, 98, " - no pay details record found");
    }
    // The expansion reads the file: it goes before the file is closed.
    check.expansion.reset();
    if (file) closeDataFile(file);
  }

  driver.addCheckResult(KIND_PAYROLL_YEAR, company, tax_year, directory, run.file_errors);
  if (stopRequested(run)) return STOP_CODE;

  printAt3(run, "    Data scan: %s, ", countPhraseCap(run, run.employee_count, "employee"));
  printAt3(run, "%s read, ", countPhrase(run, run.archive_count, "archive"));
  printAt3(run, "%s found.", countPhrase(run, run.scan_errors, "error"));
  endProgress(run, 4);
  printAt3(run, "    %s found.\n", countPhraseCap(run, run.file_errors, "error"));
  return stopRequested(run) ? STOP_CODE : 0;
}

}  // namespace kv
