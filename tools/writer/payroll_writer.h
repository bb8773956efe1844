// The coded records of payroll year files and whole payroll year files.
//
// Employee, archive and payslip headings records are stored as difference
// codes against default records; the default records themselves are stored
// run-length coded as DEFREC records, entered as specials 0xFF020000 +
// record type. The expanded layouts are the employee record (2914 bytes)
// and the payslip headings record (3412 bytes).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace kvw {

using ByteSpan = std::span<const uint8_t>;

constexpr uint32_t EMPLOYEE_SIZE = 2914;
constexpr uint32_t PAYSLIP_HEADINGS_SIZE = 3412;
constexpr uint32_t SPECIAL_DEFAULT_BASE = 0xFF020000;
constexpr uint32_t MAX_ARCHIVE_CHAIN = 9;

// Run-length code: groups of (literal count, literals, run count, run byte
// when the count is not 0).
std::vector<uint8_t> runLengthCode(ByteSpan data);
// Expands a run-length code; throws std::invalid_argument on a code that
// runs past its end.
std::vector<uint8_t> runLengthDecode(ByteSpan code);

// Difference code turning `base` into `target` (same size), ended by 0xFF.
std::vector<uint8_t> differenceCode(ByteSpan base, ByteSpan target);
// Applies a difference code to a copy of `base`; throws
// std::invalid_argument when it passes the end or has no end code.
std::vector<uint8_t> applyDifferenceCode(ByteSpan base, ByteSpan code);

// The built-in default records.
std::vector<uint8_t> defaultEmployeeRecord();   // 2914 bytes
std::vector<uint8_t> defaultPayslipHeadings();  // 3412 bytes

// Stored sizes of the employee layout over the years, and the size used for
// a tax year (years since 1900 of the year the tax year ends).
bool isEmployeeSize(uint32_t size);  // 2248, 2352, 2802, 2878, 2890, 2894, 2914
uint32_t employeeSizeForYear(uint32_t tax_year);

// An employee's valid record (2914 bytes).
struct EmployeeDetails {
  std::string code;  // six characters, blank-padded
  uint32_t number = 1;
  std::string name = "A N Other";
  int16_t pay_interval = 0;  // 0..3: M, F, M, W
  int16_t tax_period = 1;    // 0..56
  int16_t last_run_period = 0;  // 0..56
  int16_t archive_position = 0;  // 0 or 1
  // Only the identity and pay run fields: the rest as in the default
  // record, so that the stored record is small.
  bool minimal = false;
};
std::vector<uint8_t> employeeRecord(const EmployeeDetails& want);
namespace employee_field {
constexpr size_t CODE = 0, NUMBER = 7, DELETE_FLAG = 11, PAY_INTERVAL = 13, LAST_RUN_INTERVAL = 15,
                 LAST_RUN_PERIOD = 17, TAX_PERIOD = 19, CANCEL = 21, ARCHIVE_POSITION = 23, NAME = 27,
                 CLOCK = 204, NI_NUMBER = 220, DATE_OF_BIRTH = 243, NI_CODE = 425, GROSS_ITEMS = 730,
                 TOTAL_GROSS = 1379, PERIODS_PAID = 1561, LAST_NET_PAY = 2244;
}

// Record CRC: over the first `file_employee_size` bytes of an expanded
// record with its 16-bit field at offset 21 taken as 0.
uint16_t employeeRecordCrc(ByteSpan expanded, uint32_t file_employee_size);

// The stored form of an employee or archive record: base slot (archives: 0
// for the default record, else the slot of the archive it is based on),
// byte 1 (the cancel flag in bits 0 and 1, plus `extra_flags`), CRC, and the
// difference code against `base` over the first `file_employee_size` bytes.
// `target` and `base` are expanded records (at least that many bytes).
std::vector<uint8_t> storedEmployee(ByteSpan target, ByteSpan base, uint32_t file_employee_size,
                                    uint8_t base_slot = 0, uint8_t extra_flags = 0);

// A valid payslip headings record of one pay run (3412 bytes) and its
// stored form against the default: the cancel flag (offset 4) in byte 0,
// then the difference code.
std::vector<uint8_t> payslipHeadings(int16_t pay_interval, int16_t run_period);
std::vector<uint8_t> storedPayslipHeadings(ByteSpan target);

// A DEFREC record: coded length, inner type, run-length code of `contents`.
std::vector<uint8_t> defaultCodedRecord(uint16_t inner_type, ByteSpan contents);

// Payroll details, 4131 bytes or the longer 4393, valid.
std::vector<uint8_t> payrollDetails(size_t size = 4131);
namespace pay_details_field {
constexpr size_t FIRST_WEEKS = 148, BACS_USER = 602, PERMIT = 619, ACCOUNTS_OFFICE = 632, TAX_DISTRICT = 649,
                 EMPLOYER_REF = 653, TAX_DISTRICT_NAME = 661, EMPLOYER_CODE = 702, COC_NUMBER = 709,
                 HEADINGS = 719;
}

// Damage of a payroll year file, made while it is written.
enum class PayrollFault {
  none,
  crc_mismatch,         // one employee's stored CRC is wrong
  difference_past_end,  // one employee's difference code writes past the record
  chain_of_ten,         // one employee's ten archives are based one on another
  missing_default,      // no default employee record
  no_pay_details,       // no PYDETS record
  key_missing_record,   // an employee code key names a record that is not there
  no_archives,          // one employee without archive records (nor keys)
  field,                // one employee's clock text is not terminated
  // Keys that disagree with their records, in files whose pages, index
  // structure and key targets are all sound:
  key_other_number,     // the first employee's code key carries the next employee's number
  keys_swapped,         // the first two employees' code keys name each other's records
  code_key_archive,     // the first employee's code key names its first archive
  id_key_other,         // the first employee's first ID key names the next employee's first archive
  employee_no_key,      // the first employee has no code key
  archive_no_key,       // the first employee's first archive has no ID key
};
// Names as kvwrite takes them: crc, diff-past-end, chain-of-ten,
// no-default, no-pydets, missing-record, no-archives, employee-field,
// key-other-number, keys-swapped, code-key-archive, id-key-other,
// employee-no-key, archive-no-key.
bool parsePayrollFault(const std::string& name, PayrollFault& fault);

struct PayrollYearSpec {
  uint32_t tax_year = 111;
  uint32_t employee_size = 0;  // 0: the size of the tax year
  uint32_t page_size = 512;
  uint32_t employees = 4;
  uint32_t archives = 3;         // per employee
  uint32_t payslip_runs = 2;     // payslip headings records
  uint32_t first_employee = 1;   // employee numbers count from here
  size_t pay_details_size = 4131;
  PayrollFault fault = PayrollFault::none;
  // Sound shapes a payroll system leaves behind: the last employee deleted
  // (delete flag set) and without a code key; the first archive of every
  // second employee (the 2nd, 4th, ...) kept only as the base of the next
  // one (flag bit 2) and without an ID key; and archives, with their ID
  // keys, of an employee who left (number first_employee + employees, no
  // employee record, no code key).
  bool shapes = false;
};

// What a payroll year file holds, for the tests' expectations.
struct PayrollYearFile {
  std::vector<uint8_t> bytes;
  std::vector<uint32_t> employee_records;  // in employee order
  std::vector<uint32_t> archive_records;
  uint32_t default_employee = 0, default_headings = 0, pay_details = 0;
  uint32_t damaged_record = 0;  // the record the fault was made in, if one
  std::vector<uint32_t> leaver_archives;  // shapes: the leaver's archives
};

// A payroll year file as the payroll system writes it: default records,
// payroll parameters, payroll details, payslip headings, employees each
// followed by their archives (archives of one employee in one page where
// they fit, each based on the one before, in chains of at most nine), and
// the three indexes.
PayrollYearFile payrollYearFile(const PayrollYearSpec& want);

}  // namespace kvw
