// Record data validation: the record types, the field checks and the
// validators of each record kind, and the built-in default records.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace kv {

struct RunState;

enum RecordType : uint32_t {
  REC_SYSTEM = 0x0101,
  REC_CONFIG = 0x0102,
  REC_COMPANY = 0x0103,
  REC_BK_DETS = 0x0104,
  REC_EMP_REC = 0x0105,
  REC_PYARCHIVE = 0x0106,
  REC_CDPYARC = 0x0107,
  REC_PYPARAM = 0x0108,
  REC_PYDETS = 0x0109,
  REC_TABLE = 0x7F01,
  REC_INDEXHEADER = 0x7F02,
  REC_DEFREC = 0x7F03,
};

constexpr uint32_t EMPLOYEE_RECORD_SIZE = 2914;
constexpr uint32_t PAYSLIP_HEADINGS_SIZE = 3412;

// A validator's result: no error, or one field error code.
using FieldError = std::optional<uint32_t>;

const char* recordTypeName(uint32_t type);
const char* fieldErrorText(uint32_t code);

// What is known of an employee or archive record before it is checked: that
// it is a base record with at most the bytes of the blocks in `changed`
// written over, where steps of the employee check (employeeCheckSteps; bit
// k for step k) are known to pass on the base: `base_passes`, for the
// records' tax year `base_tax_year`. Block k covers bytes 16 k to 16 k + 15.
struct EmployeeChanges {
  static constexpr size_t BLOCK = 16;
  static constexpr size_t WORDS = (EMPLOYEE_RECORD_SIZE + BLOCK * 64 - 1) / (BLOCK * 64);
  std::array<uint64_t, WORDS> changed{};
  uint64_t base_passes = 0;
  uint32_t base_tax_year = 0;

  // Marks bytes [offset, offset + count) of the record changed.
  void mark(size_t offset, size_t count) {
    if (count == 0) return;
    const size_t last = std::min<size_t>(offset + count - 1, EMPLOYEE_RECORD_SIZE - 1) / BLOCK;
    for (size_t block = offset / BLOCK; block <= last; ++block) changed[block / 64] |= uint64_t(1) << (block % 64);
  }
};

// What the employee check knows from the records it has checked before:
// the bytes of the step ranges as they were last seen, and which steps pass
// on those bytes (the tax-year steps for `tax_year`), so that the unchanged
// parts of the next record are not checked again. Bytes outside every step
// range and span are never read or kept. It belongs to the check of one
// file.
struct EmployeeCheckMemo {
  std::array<uint8_t, EMPLOYEE_RECORD_SIZE> bytes{};
  uint64_t passes = 0;  // bit k: step k passes on `bytes`
  uint32_t tax_year = 0;
};

// Lists the record and runs its validator; reports the first field error.
// The record is counted in `run` (employees, archives, payslip headings,
// the pay details record found), whose options say how much is listed.
// Always 0. An employee or archive record is checked with `memo` (null: a
// memo of its own); `changes` (optional) says how it differs from a base
// record; `passes` (optional) is set to the steps of the employee check
// known to pass on the record.
int checkRecordData(RunState& run, uint32_t record_id, uint32_t record_type, const uint8_t* data,
                    uint32_t length, const EmployeeChanges* changes = nullptr, uint64_t* passes = nullptr,
                    EmployeeCheckMemo* memo = nullptr);

// Registers with the run's output the makers of the listing lines that the
// output makes where they are shown; once in every run and worker of the
// program, before any journal is made or replayed.
void registerRecordTextMakers(RunState& run);

// The built-in default records, byte for byte.
std::span<const uint8_t, EMPLOYEE_RECORD_SIZE> defaultEmployeeRecord();
std::span<const uint8_t, PAYSLIP_HEADINGS_SIZE> defaultPayslipHeadingsRecord();

}  // namespace kv
