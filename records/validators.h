// The field checks shared by the record validators, and the validator of
// each record kind. Every validator takes the record data as a span whose
// size is the delivered data length, checks that length first, never reads
// outside the span, and answers no error or the code of the first field that
// fails (texts: fieldErrorText).
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "engine/coding.h"
#include "records/records.h"

namespace kv {

// Record-level error codes.
constexpr uint32_t ERR_BAD_RECORD_SIZE = 1001;
constexpr uint32_t ERR_INVALID_DEFAULT_RECORD = 1002;
constexpr uint32_t ERR_INVALID_DEFAULT_SIZE = 1004;

// ---- Field checks ----------------------------------------------------------

// The text of a field: its bytes up to the first NUL, or all of them.
std::string_view fieldText(Bytes field);
// The `count` bytes at `offset`, or as many of them as lie inside `bytes`.
Bytes fieldAt(Bytes bytes, size_t offset, size_t count);

// Exactly n characters: the first n bytes are not NUL and byte n is NUL.
// Looks at no more than n + 1 bytes; a field shorter than that is not valid.
bool isFixedText(Bytes field, size_t n);
// At most n characters: a NUL among the first n + 1 bytes.
bool isShortText(Bytes field, size_t n);
// Empty or only blanks.
bool isBlankText(std::string_view text);
// Empty or only the digits 0 to 9.
bool isDigitText(std::string_view text);
// Day 0 to 31, month 0 to 12, year 0 or 1900 to 2099; no calendar cross check.
bool isValidDate(uint16_t day, uint16_t month, uint16_t year);
// Pay interval 0 to 3 and tax period 0 to 56.
bool isValidPayPeriod(int16_t interval, int16_t period);
// Kind at most 3; value strictly between -1e10 and 1e10 (NaN is not valid).
bool isValidMoneyItem(uint16_t kind, double value);
// A, B, C, D, E, F, G, J, L, S, X, Y or Z.
bool isNiCategoryLetter(uint8_t c);
// The rules of a pay item text (description, rate @ quantity, amount, item
// code). True when the text is valid.
bool checkPayItemText(std::string_view text);

// ---- Validators ------------------------------------------------------------

FieldError checkSystemRecord(Bytes data);
FieldError checkConfigRecord(Bytes data);
FieldError checkCompanyRecord(Bytes data);
FieldError checkBankRecord(Bytes data);
FieldError checkPayrollParameters(Bytes data);
// Employee and archive records of the records' tax year `tax_year` (the
// pension item rule of early tax years reads it).
// Remembers in `memo` the previous record's bytes and which checks it
// passed, so that unchanged parts of the next record are not checked again;
// the result is that of checkEmployeeRecordStraight for every record and
// every sequence.
FieldError checkEmployeeRecord(EmployeeCheckMemo& memo, Bytes data, uint32_t tax_year);
// `passes` (optional) gets the steps known to pass on the record: the
// steps before the first that failed, and after it those known to pass on
// the same bytes.
FieldError checkEmployeeRecord(EmployeeCheckMemo& memo, Bytes data, uint32_t tax_year, uint64_t* passes);
// The same result as checkEmployeeRecord for a record known to be a base
// record with only the blocks in `changes` written over: a step known to
// pass on the base that reads no changed block (nor the tax year, when it
// is not the one the base was checked for) passes without being run.
// `passes` as above. Needs no memo: what checkEmployeeRecord remembers
// still holds for the record it last saw.
FieldError checkEmployeeRecordChanged(Bytes data, uint32_t tax_year, const EmployeeChanges& changes, uint64_t* passes);
FieldError checkPayslipHeadings(Bytes data);
FieldError checkPayrollDetails(Bytes data);

// ---- The employee record check in steps ------------------------------------
//
// The employee record check is an ordered list of steps. A step reads only
// its byte ranges of the record, and the records' tax year only when
// reads_tax_year; it answers the first field error among its fields, or
// none. The first step that fails gives the check's result.

struct ByteRange {
  uint16_t offset;
  uint16_t size;  // 0: no range
};

struct EmployeeCheckStep {
  std::array<ByteRange, 2> ranges;
  bool reads_tax_year;
  // `data`: the first EMPLOYEE_RECORD_SIZE bytes of the record.
  FieldError (*check)(Bytes data, uint32_t tax_year);
};

std::span<const EmployeeCheckStep> employeeCheckSteps();
// The employee record check with every step run, nothing remembered: the
// size check, then the steps in order.
FieldError checkEmployeeRecordStraight(Bytes data, uint32_t tax_year);

// Lists a default record and compares it with the built-in default record of
// its type. `contents` is the default record after its inner type word;
// its size is the length handed over with the record. Contents shorter
// than the comparison are an invalid default record. Returns 0, or the
// error code that it reported.
//
// checkRecordData hands a DEFREC record over as the payroll data scan
// delivers it: the inner type word, then `length` bytes of expanded
// contents when the inner type is EMP_REC or CDPYARC (a buffer of
// length + 2 bytes). For any other inner type only the type word is read.
int checkDefaultRecord(RunState& run, uint32_t record_id, uint32_t for_type, Bytes contents);

}  // namespace kv
