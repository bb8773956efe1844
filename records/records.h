// Record data validation: the record types, the field checks and the
// validators of each record kind, and the built-in default records.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace kv {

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

// Lists the record and runs its validator; reports the first field error.
// Always 0.
int checkRecordData(uint32_t record_id, uint32_t record_type, const uint8_t* data, uint32_t length);

// The built-in default records, byte for byte.
std::span<const uint8_t, EMPLOYEE_RECORD_SIZE> defaultEmployeeRecord();
std::span<const uint8_t, PAYSLIP_HEADINGS_SIZE> defaultPayslipHeadingsRecord();

}  // namespace kv
