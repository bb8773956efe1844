// The scans of one data file and the handler through which they report.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "checks/file_check.h"
#include "engine/engine.h"
#include "engine/index.h"
#include "records/records.h"

namespace kv {

enum CheckEvent : uint32_t {
  EV_PAGE_SCAN_START = 0x1301,
  EV_PAGE_READ = 0x1302,
  EV_PAGE_FAULT = 0x1303,
  EV_PAGE_SCAN_END = 0x1304,
  EV_INDEX_SCAN_START = 0x1306,
  EV_INDEX_FAULTY = 0x1307,
  EV_INDEX_SCAN_END = 0x1308,
  EV_RECORD_SCAN_START = 0x1309,
  EV_RECORD_READ = 0x130A,
  EV_RECORD_PIECES = 0x130B,
  EV_RECORD_SCAN_END = 0x130C,
  EV_DATA_SCAN_START = 0x130D,
  EV_DATA_READ = 0x130E,
  EV_DATA_SCAN_END = 0x1310,
  EV_CROSS_CHECK_START = 0x1312,
  EV_CROSS_NO_RECORD = 0x1313,
  EV_CROSS_NO_ARCHIVE = 0x1314,
  EV_CROSS_CHECK_END = 0x1315,
  EV_KEY_CHECK_START = 0x1316,
  EV_KEY_WRONG_TYPE = 0x1317,
  EV_KEY_OTHER_EMPLOYEE = 0x1318,
  EV_KEY_OTHER_ARCHIVE = 0x1319,
  EV_KEY_NOT_NAMED = 0x131A,
  EV_KEY_NAMED_TWICE = 0x131B,
  EV_KEY_CHECK_END = 0x131C,
};

struct PageScanRecord {
  uint32_t page_number = 0, page_count = 0, page_size = 0;
};
struct IndexScanRecord {
  uint32_t index_number = 0, value = 1;
};
struct DataScanRecord {
  int32_t status = 0;
  uint32_t record_id = 0;
  uint32_t record_type = 0;
  uint32_t size = 0;
  const uint8_t* data = nullptr;
  // Employee and archive records: how the record differs from a base record
  // (null: not known), and where to put the steps of the employee check
  // known to pass on it (null: nowhere).
  const EmployeeChanges* changes = nullptr;
  uint64_t* passes = nullptr;
  // Employee and archive records: the memo of the employee check of the
  // file's check (null: none kept).
  EmployeeCheckMemo* memo = nullptr;
  // Data scans: the run the record's data is checked for (null in the
  // record scan's records, whose data is not checked).
  RunState* run = nullptr;
};
// A long record whose pieces disagree (EV_RECORD_PIECES).
struct PieceScanRecord {
  uint32_t record_id = 0;
  PieceField field = PIECES_AGREE;
  uint32_t first_value = 0, other_value = 0;
};
struct CrossCheckRecord {
  uint32_t index_number = 0;
  uint32_t record_id = 0;
  std::string key_text;
};

// What the payroll data scan read of each employee and archive record, for
// the key check: a few bytes a record, never the record itself.
struct KeyCheckRecord {
  static constexpr uint8_t EMPLOYEE = 1, ARCHIVE = 2;
  // flags: the employee's delete flag is set; an archive kept only as a
  // base (passed over by the data scan); a record whose expansion failed,
  // whose fields are not compared.
  static constexpr uint8_t DELETED = 1, PASSED_OVER = 2, NOT_COMPARED = 4;
  uint32_t record_id = 0;
  uint32_t employee_number = 0;
  char code[6] = {};
  uint8_t kind = 0;
  uint8_t flags = 0;
};
static_assert(sizeof(KeyCheckRecord) == 16);

class KeyCheckFacts {
 public:
  void add(const KeyCheckRecord& record) { records_.push_back(record); }
  // Puts the records in record id order (page, then slot) once all are in.
  void finish();
  // The record with this id, or null. `hint` (0 at first) is where the
  // next search starts looking, kept from one search to the next.
  const KeyCheckRecord* find(uint32_t record_id, size_t& hint) const;
  std::span<const KeyCheckRecord> records() const { return records_; }

 private:
  std::vector<KeyCheckRecord> records_;
};

// What the key check learns of one index ("employee code": kind EMPLOYEE,
// "employee ID": ARCHIVE) as the cross check walks it: how many keys named
// each record of the facts (stopping at 2), and whether any key disagreed
// with its record.
struct KeyTally {
  KeyTally(const KeyCheckFacts& facts, uint8_t kind);
  // One key of the index.
  void take(DataFile& file, const uint8_t* key);

  const KeyCheckFacts& facts;
  const uint8_t kind;
  std::vector<uint8_t> named;  // by the record's place in facts.records()
  size_t hint = 0;             // for facts.find
  bool faulty_keys = false;
};

// An event of the key check (EV_KEY_*): the index (1 "employee code",
// 2 "employee ID"), the key's text and employee code and number, and the
// record named (or not named) with its type, code and number.
struct KeyCheckEventRecord {
  uint32_t index_number = 0;
  std::string key_text;
  const uint8_t* key_code = nullptr;  // 6 characters
  uint32_t key_number = 0;
  uint32_t record_id = 0;
  uint32_t record_type = 0;
  const char* record_code = nullptr;  // 6 characters
  uint32_t record_number = 0;
};

// The record an event comes with, typed, so that a handler takes it as what
// it is and never as a record of another kind:
//   EV_PAGE_READ, EV_PAGE_FAULT              PageScanRecord
//   EV_INDEX_SCAN_START, EV_INDEX_FAULTY     IndexScanRecord
//   EV_RECORD_READ, EV_DATA_READ             DataScanRecord
//   EV_RECORD_PIECES                         PieceScanRecord
//   EV_CROSS_* (but the end)                 CrossCheckRecord
//   EV_KEY_* (but the end)                   KeyCheckEventRecord
//   every other event                        none (std::monostate)
using CheckEventRecord = std::variant<std::monostate, const PageScanRecord*, const IndexScanRecord*,
                                      const DataScanRecord*, const PieceScanRecord*, const CrossCheckRecord*,
                                      const KeyCheckEventRecord*>;

// The record of type T an event came with, or null when it came with none
// or with a record of another kind.
template <typename T>
const T* eventRecord(const CheckEventRecord& record) {
  const T* const* held = std::get_if<const T*>(&record);
  return held != nullptr ? *held : nullptr;
}

// Where a scan sends its events: a handler (null: none) and the run it
// reports into, which is never null (a scan ends at that run's stop
// request, handler or none). Context is the index name for index scans and
// cross checks.
struct CheckEvents {
  using Handler = int (*)(RunState& run, uint32_t event, const CheckEventRecord& record, const char* context);
  Handler handler = nullptr;
  RunState* run = nullptr;
  explicit operator bool() const { return handler != nullptr; }
  int operator()(uint32_t event, const CheckEventRecord& record, const char* context) const {
    return handler(*run, event, record, context);
  }
};
// The check's own handler: progress, error and summary lines, and the scan
// counters of `run`.
int CheckEventHandler(RunState& run, uint32_t event, const CheckEventRecord& record, const char* context);
inline CheckEvents checkEvents(RunState& run) { return {CheckEventHandler, &run}; }

// The signature scan of the raw bytes of the file of `check`. 0 or
// STOP_CODE.
int signatureScan(FileCheck& check);
// Whether this build and processor can search with vectors of `bytes`
// bytes (16, 32 or 64; 0, sample by sample, always).
bool hasSignatureVectorWidth(unsigned bytes);
// Opens the file of `check` through the engine and runs the page, record
// and data scans.
int runEngineScans(FileCheck& check, const CheckEvents& handler, const char* context);
int pageScan(DataFile& file, const CheckEvents& handler, const char* context);
int indexScan(DataFile& file, uint32_t index_number, const IndexDescriptor& descriptor,
              CheckEvents handler, const char* name);
// The record scan of `file`; with `compare_pieces`, the pieces of each long
// record are compared (EV_RECORD_PIECES).
int recordScan(DataFile& file, const CheckEvents& handler, const char* context, bool compare_pieces = false);
// The record scan of the file open in `check`, its pieces compared when the
// run checks keys.
int recordScan(FileCheck& check, const CheckEvents& handler, const char* context);
// The data scan of `file`, its records checked for `run` (see
// DataScanRecord::run), its employee records with `memo` (null: each with
// a memo of its own).
int dataScan(RunState& run, DataFile& file, const CheckEvents& handler, const char* context,
             EmployeeCheckMemo* memo = nullptr);
// The data scan of the file open in `check`, with the check's memo, for the
// run the check reports into.
int dataScan(FileCheck& check, const CheckEvents& handler, const char* context);
// With a tally, each key walked is also handed to it.
int crossCheckEmployeeCode(DataFile& file, const CheckEvents& handler, const char* name,
                           KeyTally* tally = nullptr);
int crossCheckEmployeeId(DataFile& file, const CheckEvents& handler, const char* name, KeyTally* tally = nullptr);
// Payroll year files, the result added to `driver`: 0, STOP_CODE, or -1
// when it could not start.
class CheckDriver;
int checkPayrollYearFile(CheckDriver& driver, uint32_t company, uint32_t tax_year, const std::string& directory);
// With `facts`, what the key check needs of each employee and archive
// record is collected there as the scan goes.
// The coded records are expanded through `expansion`, made for the file;
// the records are checked for `run` (see DataScanRecord::run), the
// employee records with `memo` (null: each with a memo of its own).
class PayrollExpansion;
int payrollDataScan(RunState& run, DataFile& file, PayrollExpansion& expansion, const CheckEvents& handler,
                    const char* context, KeyCheckFacts* facts = nullptr, EmployeeCheckMemo* memo = nullptr);
// The same for the file open in `check`, with its expansion and memo, for
// the run the check reports into.
int payrollDataScan(FileCheck& check, const CheckEvents& handler, const char* context,
                    KeyCheckFacts* facts = nullptr);
// The key check of a payroll year file, once the cross checks have walked
// both indexes with their tallies: every "employee code" and "employee ID"
// key against the record it names, then every record against the keys that
// name it, from what the data scan collected. 0, the handler's non-zero
// answer, or an index failure code.
int keyCheck(DataFile& file, const CheckEvents& handler, const KeyTally& codes, const KeyTally& ids);

}  // namespace kv
