// Employee and archive records (2914 bytes): the check of both record
// types, and the built-in default employee record.
//
// Checked fields (offsets from the start of the record; dates are day,
// month, year as u16; money items a u16 kind and a double):
//
//    0 text(6)  employee code                 28
//    7 u32      employee number
//   11 i16      delete flag, 0 or 1           29
//   13 i16      pay interval                  30 (with the tax period at 19)
//   15 i16      last run pay interval         31 (with the tax period at 17)
//   17 i16      last run tax period
//   19 i16      tax period
//   21 i16      cancel flag, 0 to 2           32
//   23 i16      archive position, 0 or 1      33
//   25 i16      sub contractor, 0 or 1        34
//   27 text(25) name, not blank               35
//   53 text(25) address 1 to 5, 26 apart      36 to 40
//  183 text(20) comment                       41
//  204 text(15) clock                         42
//  220 text(13) NI number                     43
//  234 byte     male/female: ' ', M or F      44
//  235 7 chars  pension c/o number, last 7    45
//  242 byte     pension c/o number prefix     45
//  243 date     date of birth                 46
//  249 date     start date                    47
//  255 date     leave date                    48
//  261 date     715 date                      49
//  267 u16      flags, at most 15             50
//  269 u16      type, at most 255             51
//  271 i16      holiday, 0                    52
//  273 money    HPA amount                    53
//  283 4 x 32   pension items                 54
//  423 i16      director, 0 or 1              55
//  425 byte     NI code letter                56
//  437 i32      rounding amount, <= 1000      57
//  441 date     P45 leave date                58
//  447 i16      P45 pay interval              59 (with the tax period at 449)
//  470 6 x 14   SC60 entries                  60
//  576 date     SMP EWC date                  66
//  582 byte     pay method 1                  67
//  583 68 bytes bank 1                        68 to 72
//  651 byte     pay method 2                  73
//  652 68 bytes bank 2                        74 to 78
//  720 money    bank 2 amount                 79
//  730 text(20) gross pay items 1 to 11       80
//  961 text(20) after tax items 1 to 5        81
// 2644 text(20) after tax items 6 and 7       81
//
// Pension item (32 bytes): 0 money first amount; 10 money second amount;
// 28 i16 scheme code; 30 i16 scheme flag. Its "total pension" pair of i32 is
// at 1421 + 8k.
// Bank details (68 bytes): 0 text(6) sort code; 7 text(10) a/c no; 18
// text(25) a/c name; 44 text(15) roll no; 60 eight characters a/pay ref.
// SC60 entry (14 bytes): i16 pay interval, i16 tax period, date, i32 amount.
#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

#include "core/run_state.h"
#include "records/validators.h"

namespace kv {

namespace {

constexpr double TOLERANCE = 0.00005;

struct Date {
  uint16_t day, month, year;
};

Date dateAt(Bytes data, size_t offset) {
  return {u16(data, offset), u16(data, offset + 2), u16(data, offset + 4)};
}

bool validDate(const Date& d) { return isValidDate(d.day, d.month, d.year); }

bool validMoneyAt(Bytes data, size_t offset) {
  return isValidMoneyItem(u16(data, offset), f64(data, offset + 2));
}

bool isFlag(int16_t value) { return value == 0 || value == 1; }

bool isPayMethod(uint8_t c) {
  return c != 0 && std::string_view("ABCGQO").find(char(c)) != std::string_view::npos;
}

bool isText(Bytes data, size_t offset, size_t width) {
  return isFixedText(fieldAt(data, offset, width + 1), width);
}

// One pension item as it is checked: two money items and a scheme code.
struct PensionSlot {
  uint16_t kind1 = 0;
  double amount1 = 0.0;
  uint16_t kind2 = 0;
  double amount2 = 0.0;
  int16_t scheme = 0;
};

PensionSlot pensionItemAt(Bytes data, size_t k) {
  size_t base = 283 + 32 * k;
  return {u16(data, base), f64(data, base + 2), u16(data, base + 10), f64(data, base + 12),
          i16(data, base + 28)};
}

bool totalPensionIsZero(Bytes data, size_t k) {
  return i32(data, 1421 + 8 * k) == 0 && i32(data, 1425 + 8 * k) == 0;
}

// Reads the four pension items into the slots that are checked. In payroll
// years up to 2001-02 a fourth item with data and a scheme code other than
// 20 belongs in the first free slot of 1 to 3 (and is not read at all when
// none is free); the fourth slot is then empty.
std::array<PensionSlot, 4> readPensionSlots(Bytes data) {
  std::array<PensionSlot, 4> slots;
  for (size_t k = 0; k < 4; ++k) slots[k] = pensionItemAt(data, k);

  const PensionSlot& fourth = slots[3];
  bool has_data = std::fabs(fourth.amount1) > TOLERANCE || std::fabs(fourth.amount2) > TOLERANCE ||
                  !totalPensionIsZero(data, 3);
  if (recordsTaxYear() <= 102 && fourth.scheme != 20 && has_data) {
    PensionSlot moved = fourth;
    slots[3] = PensionSlot{};
    for (size_t k = 0; k < 3; ++k) {
      bool is_free = !(slots[k].amount1 > TOLERANCE) && !(slots[k].amount2 > TOLERANCE) &&
                     totalPensionIsZero(data, k);
      if (is_free) {
        slots[k] = moved;
        break;
      }
    }
  }
  return slots;
}

bool validSchemeCode(int16_t scheme) { return (scheme >= 0 && scheme <= 8) || scheme == 20; }

// The pension c/o number is nine characters: a prefix letter (A when byte
// 242 has its top bit set, else S), byte 242 without its top bit, then
// bytes 235 to 241. A blank byte 235 stands for nine blanks; a zero byte
// 242 for the prefix "S4".
bool validPensionCoNumber(Bytes data) {
  if (u8(data, 235) == ' ') return true;
  uint8_t prefix = u8(data, 242);
  std::array<uint8_t, 10> text{};
  if (prefix == 0) {
    text[0] = 'S';
    text[1] = '4';
  } else {
    text[0] = (prefix & 0x80) ? 'A' : 'S';
    text[1] = prefix & 0x7F;
  }
  for (size_t k = 0; k < 7; ++k) text[2 + k] = u8(data, 235 + k);
  text[9] = 0;
  return isFixedText(text, 9);
}

// Codes for the sort code, a/c no, a/c name, roll no and a/pay ref of a bank.
FieldError checkBankDetails(Bytes data, size_t base, uint32_t first_code) {
  Bytes sort_code = fieldAt(data, base, 7);
  if (!isFixedText(sort_code, 6)) return first_code;
  std::string_view sort_text = fieldText(sort_code);
  if (!isBlankText(sort_text) && !isDigitText(sort_text)) return first_code;
  if (!isText(data, base + 7, 10)) return first_code + 1;
  if (!isText(data, base + 18, 25)) return first_code + 2;
  if (!isText(data, base + 44, 15)) return first_code + 3;
  // a/pay ref: eight characters with no NUL; a NUL eighth byte reads as a blank.
  for (size_t k = 0; k < 7; ++k) {
    if (u8(data, base + 60 + k) == 0) return first_code + 4;
  }
  return std::nullopt;
}

// The characters of a field that passed isFixedText(field, n).
std::string_view fixedText(Bytes field, size_t n) { return {reinterpret_cast<const char*>(field.data()), n}; }

bool validPayItem(Bytes data, size_t offset) {
  Bytes field = fieldAt(data, offset, 21);
  // A fixed text of 20 characters is its first 20 bytes.
  return isFixedText(field, 20) && checkPayItemText(fixedText(field, 20));
}

}  // namespace

// ---- The check in steps ----------------------------------------------------
//
// The check is an ordered list of steps. Each step reads only its declared
// byte ranges of the record (and, where it says so, the records' tax year)
// and answers the first field error among its fields, or none. Running the
// steps in order and stopping at the first error is the whole check.

namespace {

FieldError checkCode(Bytes data) {
  if (!isText(data, 0, 6)) return 28;
  return std::nullopt;
}

FieldError checkSettings(Bytes data) {
  if (!isFlag(i16(data, 11))) return 29;
  if (!isValidPayPeriod(i16(data, 13), i16(data, 19))) return 30;
  if (!isValidPayPeriod(i16(data, 15), i16(data, 17))) return 31;
  int16_t cancel = i16(data, 21);
  if (cancel < 0 || cancel > 2) return 32;
  if (!isFlag(i16(data, 23))) return 33;
  if (!isFlag(i16(data, 25))) return 34;
  return std::nullopt;
}

FieldError checkName(Bytes data) {
  Bytes name = fieldAt(data, 27, 26);
  if (!isFixedText(name, 25) || isBlankText(fixedText(name, 25))) return 35;
  return std::nullopt;
}

FieldError checkAddress(Bytes data) {
  for (uint32_t k = 0; k < 5; ++k) {
    if (!isText(data, 53 + 26 * k, 25)) return 36 + k;
  }
  return std::nullopt;
}

FieldError checkPersonalTexts(Bytes data) {
  if (!isText(data, 183, 20)) return 41;
  if (!isText(data, 204, 15)) return 42;
  if (!isText(data, 220, 13)) return 43;
  uint8_t sex = u8(data, 234);
  if (sex != ' ' && sex != 'M' && sex != 'F') return 44;
  if (!validPensionCoNumber(data)) return 45;
  return std::nullopt;
}

FieldError checkDatesAndHpa(Bytes data) {
  // A date of birth that is set is read with its year in the 1900s.
  Date birth = dateAt(data, 243);
  if (birth.day != 0) birth.year = uint16_t(1900 + birth.year % 100);
  if (!validDate(birth)) return 46;
  if (!validDate(dateAt(data, 249))) return 47;
  if (!validDate(dateAt(data, 255))) return 48;
  if (!validDate(dateAt(data, 261))) return 49;
  if (u16(data, 267) > 15) return 50;
  if (u16(data, 269) > 255) return 51;
  if (i16(data, 271) != 0) return 52;
  if (!validMoneyAt(data, 273)) return 53;
  return std::nullopt;
}

FieldError checkPensionItems(Bytes data) {
  for (const PensionSlot& slot : readPensionSlots(data)) {
    if (!isValidMoneyItem(slot.kind1, slot.amount1) || !isValidMoneyItem(slot.kind2, slot.amount2) ||
        !validSchemeCode(slot.scheme)) {
      return 54;
    }
  }
  return std::nullopt;
}

FieldError checkDirectorToP45(Bytes data) {
  if (!isFlag(i16(data, 423))) return 55;
  if (!isNiCategoryLetter(u8(data, 425))) return 56;
  if (i32(data, 437) > 1000) return 57;
  if (!validDate(dateAt(data, 441))) return 58;
  if (!isValidPayPeriod(i16(data, 447), i16(data, 449))) return 59;
  return std::nullopt;
}

FieldError checkSc60Entries(Bytes data) {
  for (size_t k = 0; k < 6; ++k) {
    size_t entry = 470 + 14 * k;
    int16_t period = i16(data, entry + 2);
    Date date = dateAt(data, entry + 4);
    if (!isValidPayPeriod(i16(data, entry), period) || !validDate(date) ||
        (period == 0) != (date.day == 0) || i32(data, entry + 10) > 999999999) {
      return 60;
    }
  }
  return std::nullopt;
}

FieldError checkSmpAndPayMethod(Bytes data) {
  if (!validDate(dateAt(data, 576))) return 66;
  if (!isPayMethod(u8(data, 582))) return 67;
  return std::nullopt;
}

FieldError checkBank1(Bytes data) { return checkBankDetails(data, 583, 68); }

FieldError checkBank2(Bytes data) {
  uint8_t method2 = u8(data, 651);
  if (method2 != ' ' && !isPayMethod(method2)) return 73;
  return checkBankDetails(data, 652, 74);
}

FieldError checkBank2Amount(Bytes data) {
  if (!validMoneyAt(data, 720)) return 79;
  return std::nullopt;
}

// One pay item at `Offset`: a gross pay item (error 80) or one of after tax
// items 1 to 5 (error 81).
template <size_t Offset, uint32_t Code>
FieldError checkPayItem(Bytes data) {
  if (!validPayItem(data, Offset)) return Code;
  return std::nullopt;
}

FieldError checkLateAfterTaxItems(Bytes data) {
  // After tax items 6 and 7 are only there when byte 2644 is not NUL;
  // otherwise they read as blanks, which are valid.
  if (u8(data, 2644) != 0) {
    if (!validPayItem(data, 2644) || !validPayItem(data, 2665)) return 81;
  }
  return std::nullopt;
}

template <size_t Offset, uint32_t Code>
constexpr EmployeeCheckStep payItemStep() {
  return {{{{Offset, 21}, {0, 0}}}, false, checkPayItem<Offset, Code>};
}

// The steps in the order of the check; a range is {offset, size}.
constexpr std::array<EmployeeCheckStep, 30> STEPS = {{
    {{{{0, 7}, {0, 0}}}, false, checkCode},
    {{{{11, 16}, {0, 0}}}, false, checkSettings},
    {{{{27, 26}, {0, 0}}}, false, checkName},
    {{{{53, 5 * 26}, {0, 0}}}, false, checkAddress},
    {{{{183, 60}, {0, 0}}}, false, checkPersonalTexts},
    {{{{243, 40}, {0, 0}}}, false, checkDatesAndHpa},
    // The four items, then their total pension pairs.
    {{{{283, 4 * 32}, {1421, 4 * 8}}}, true, checkPensionItems},
    {{{{423, 28}, {0, 0}}}, false, checkDirectorToP45},
    {{{{470, 6 * 14}, {0, 0}}}, false, checkSc60Entries},
    {{{{576, 7}, {0, 0}}}, false, checkSmpAndPayMethod},
    {{{{583, 68}, {0, 0}}}, false, checkBank1},
    {{{{651, 69}, {0, 0}}}, false, checkBank2},
    {{{{720, 10}, {0, 0}}}, false, checkBank2Amount},
    payItemStep<730 + 21 * 0, 80>(),
    payItemStep<730 + 21 * 1, 80>(),
    payItemStep<730 + 21 * 2, 80>(),
    payItemStep<730 + 21 * 3, 80>(),
    payItemStep<730 + 21 * 4, 80>(),
    payItemStep<730 + 21 * 5, 80>(),
    payItemStep<730 + 21 * 6, 80>(),
    payItemStep<730 + 21 * 7, 80>(),
    payItemStep<730 + 21 * 8, 80>(),
    payItemStep<730 + 21 * 9, 80>(),
    payItemStep<730 + 21 * 10, 80>(),
    payItemStep<961 + 21 * 0, 81>(),
    payItemStep<961 + 21 * 1, 81>(),
    payItemStep<961 + 21 * 2, 81>(),
    payItemStep<961 + 21 * 3, 81>(),
    payItemStep<961 + 21 * 4, 81>(),
    {{{{2644, 2 * 21}, {0, 0}}}, false, checkLateAfterTaxItems},
}};

constexpr bool stepsAreInsideTheRecord() {
  for (const EmployeeCheckStep& s : STEPS) {
    for (const ByteRange& r : s.ranges) {
      if (r.offset + r.size > EMPLOYEE_RECORD_SIZE) return false;
    }
  }
  return true;
}
static_assert(stepsAreInsideTheRecord());
static_assert(STEPS.size() <= 64, "one bit of a 64-bit mask per step");

bool sizeIsValid(Bytes record) {
  return record.size() >= EMPLOYEE_RECORD_SIZE && record.size() <= EMPLOYEE_RECORD_SIZE + 15;
}

// Spans of the record that hold the ranges of several steps. Most records
// differ from the one before in a few fields, so one comparison of a span
// usually shows that none of its steps changed.
constexpr ByteRange SPANS[] = {{0, 27}, {27, 256}, {423, 307}, {730, 336}, {2644, 42}};
constexpr int NO_SPAN = -1;

constexpr bool spanHolds(const ByteRange& span, const EmployeeCheckStep& s) {
  for (const ByteRange& r : s.ranges) {
    if (r.size != 0 && (r.offset < span.offset || r.offset + r.size > span.offset + span.size)) return false;
  }
  return true;
}

// The span that holds all ranges of each step, or NO_SPAN.
constexpr std::array<int, STEPS.size()> STEP_SPAN = [] {
  std::array<int, STEPS.size()> spans{};
  for (size_t k = 0; k < STEPS.size(); ++k) {
    spans[k] = NO_SPAN;
    for (size_t n = 0; n < std::size(SPANS); ++n) {
      if (spanHolds(SPANS[n], STEPS[k])) spans[k] = int(n);
    }
  }
  return spans;
}();

constexpr bool spansAreInsideTheRecord() {
  for (const ByteRange& span : SPANS) {
    if (span.offset + span.size > EMPLOYEE_RECORD_SIZE) return false;
  }
  return true;
}
static_assert(spansAreInsideTheRecord());

// What the check knows from the records it has seen: the bytes of the step
// ranges as they were last seen, and which steps pass on those bytes (the
// tax-year steps for `tax_year`). Bytes outside every step range and span
// are never read or kept.
struct CheckMemo {
  std::array<uint8_t, EMPLOYEE_RECORD_SIZE> bytes{};
  uint64_t passes = 0;  // bit k: step k passes on `bytes`
  uint32_t tax_year = 0;
};

CheckMemo memo;

bool rangeEqual(const ByteRange& r, const uint8_t* a, const uint8_t* b) {
  return std::memcmp(a + r.offset, b + r.offset, r.size) == 0;
}

void copyRange(const ByteRange& r, const uint8_t* from, uint8_t* to) {
  std::memcpy(to + r.offset, from + r.offset, r.size);
}

bool rangesEqual(const EmployeeCheckStep& s, const uint8_t* a, const uint8_t* b) {
  for (const ByteRange& r : s.ranges) {
    if (r.size != 0 && !rangeEqual(r, a, b)) return false;
  }
  return true;
}

// The steps whose ranges touch each block of EmployeeChanges.
constexpr size_t BLOCKS = EmployeeChanges::WORDS * 64;
constexpr std::array<uint64_t, BLOCKS> BLOCK_STEPS = [] {
  std::array<uint64_t, BLOCKS> steps{};
  for (size_t k = 0; k < STEPS.size(); ++k) {
    for (const ByteRange& r : STEPS[k].ranges) {
      if (r.size == 0) continue;
      for (size_t block = r.offset / EmployeeChanges::BLOCK; block <= (r.offset + r.size - 1u) / EmployeeChanges::BLOCK;
           ++block)
        steps[block] |= uint64_t(1) << k;
    }
  }
  return steps;
}();

// The steps that read the records' tax year.
constexpr uint64_t TAX_YEAR_STEPS = [] {
  uint64_t steps = 0;
  for (size_t k = 0; k < STEPS.size(); ++k)
    if (STEPS[k].reads_tax_year) steps |= uint64_t(1) << k;
  return steps;
}();

constexpr uint64_t ALL_STEPS = STEPS.size() < 64 ? (uint64_t(1) << STEPS.size()) - 1 : ~uint64_t(0);

// The steps that read a changed block.
uint64_t touchedSteps(const EmployeeChanges& changes) {
  uint64_t steps = 0;
  for (size_t w = 0; w < changes.changed.size(); ++w) {
    for (uint64_t bits = changes.changed[w]; bits != 0; bits &= bits - 1)
      steps |= BLOCK_STEPS[w * 64 + size_t(std::countr_zero(bits))];
  }
  return steps;
}

}  // namespace

std::span<const EmployeeCheckStep> employeeCheckSteps() { return STEPS; }

FieldError checkEmployeeRecordStraight(Bytes record) {
  if (!sizeIsValid(record)) return ERR_BAD_RECORD_SIZE;
  Bytes data = record.first(EMPLOYEE_RECORD_SIZE);
  for (const EmployeeCheckStep& s : STEPS) {
    if (FieldError error = s.check(data)) return error;
  }
  return std::nullopt;
}

// Consecutive records are nearly the same (an employee and its archives, all
// made from the file's default record), so a step that passed on the
// previous record and whose bytes are unchanged passes again without being
// run. The first step that fails gives the result, as in the straight check.
FieldError checkEmployeeRecord(Bytes record) { return checkEmployeeRecord(record, nullptr); }

FieldError checkEmployeeRecord(Bytes record, uint64_t* passes_out) {
  if (passes_out) *passes_out = 0;
  if (!sizeIsValid(record)) return ERR_BAD_RECORD_SIZE;
  Bytes data = record.first(EMPLOYEE_RECORD_SIZE);

  if (memo.tax_year != recordsTaxYear()) {
    for (size_t k = 0; k < STEPS.size(); ++k) {
      if (STEPS[k].reads_tax_year) memo.passes &= ~(uint64_t(1) << k);
    }
    memo.tax_year = recordsTaxYear();
  }

  const uint8_t* now = data.data();
  uint8_t* before = memo.bytes.data();
  std::array<bool, std::size(SPANS)> span_unchanged;
  for (size_t n = 0; n < std::size(SPANS); ++n) span_unchanged[n] = rangeEqual(SPANS[n], now, before);

  FieldError result;
  uint64_t passes = 0;
  for (size_t k = 0; k < STEPS.size(); ++k) {
    const EmployeeCheckStep& s = STEPS[k];
    const uint64_t bit = uint64_t(1) << k;
    const bool known = (memo.passes & bit) != 0;
    const int span = STEP_SPAN[k];
    bool unchanged = false;
    if (span != NO_SPAN) {
      // The memo takes the new bytes of a changed span after this loop;
      // only a step known to pass needs its own bytes compared.
      unchanged = known && (span_unchanged[size_t(span)] || rangesEqual(s, now, before));
    } else {
      unchanged = rangesEqual(s, now, before);
      if (!unchanged) {
        for (const ByteRange& r : s.ranges) copyRange(r, now, before);
      }
    }
    if (known && unchanged) {
      passes |= bit;  // known to pass on these bytes
    } else if (!result) {
      if (FieldError error = s.check(data)) {
        result = error;
      } else {
        passes |= bit;
      }
    }
    // After the first error a step is not run; it is known to pass only when
    // it passed on the same bytes before.
  }
  for (size_t n = 0; n < std::size(SPANS); ++n) {
    if (!span_unchanged[n]) copyRange(SPANS[n], now, before);
  }
  memo.passes = passes;
  if (passes_out) *passes_out = passes;
  return result;
}

// A step whose bytes are all those of a record that passed every step (and
// that does not read the tax year, or reads the one the base passed for)
// passes again; the others run in order, and the first that fails gives the
// result, as in the straight check.
FieldError checkEmployeeRecordChanged(Bytes record, const EmployeeChanges& changes, uint64_t* passes) {
  if (passes) *passes = 0;
  if (!sizeIsValid(record)) return ERR_BAD_RECORD_SIZE;
  Bytes data = record.first(EMPLOYEE_RECORD_SIZE);
  uint64_t known = changes.base_passes & ALL_STEPS & ~touchedSteps(changes);
  if (changes.base_tax_year != recordsTaxYear()) known &= ~TAX_YEAR_STEPS;
  // `known` holds the steps that pass without being run; the others run in
  // order.
  for (uint64_t to_run = ALL_STEPS & ~known; to_run != 0; to_run &= to_run - 1) {
    const int k = std::countr_zero(to_run);
    if (FieldError error = STEPS[size_t(k)].check(data)) {
      if (passes) *passes = known;
      return error;
    }
    known |= uint64_t(1) << k;
  }
  if (passes) *passes = known;
  return std::nullopt;
}

// ---- The built-in default employee record ----------------------------------

namespace {

using EmployeeBytes = std::array<uint8_t, EMPLOYEE_RECORD_SIZE>;

void putText(EmployeeBytes& r, size_t offset, size_t width) {
  std::fill_n(r.begin() + offset, width, uint8_t(' '));
  r[offset + width] = 0;
}

void putI16(EmployeeBytes& r, size_t offset, int16_t value) {
  uint16_t v = uint16_t(value);
  r[offset] = uint8_t(v);
  r[offset + 1] = uint8_t(v >> 8);
}

void putI32(EmployeeBytes& r, size_t offset, int32_t value) {
  uint32_t v = uint32_t(value);
  for (size_t k = 0; k < 4; ++k) r[offset + k] = uint8_t(v >> (8 * k));
}

EmployeeBytes buildDefaultEmployeeRecord() {
  EmployeeBytes r{};

  // Texts: blanks to their full width, then the NUL.
  putText(r, 0, 6);                                           // employee code
  for (size_t k = 0; k < 6; ++k) putText(r, 27 + 26 * k, 25);  // name, address 1 to 5
  putText(r, 183, 20);                                        // comment
  putText(r, 204, 15);                                        // clock
  putText(r, 220, 13);                                        // NI number
  putText(r, 427, 6);                                         // coded entries
  putText(r, 452, 6);
  for (size_t bank : {583, 652}) {
    putText(r, bank, 6);        // sort code
    putText(r, bank + 7, 10);   // a/c no
    putText(r, bank + 18, 25);  // a/c name
    putText(r, bank + 44, 15);  // roll no
    putText(r, bank + 60, 7);   // a/pay ref: seven blanks and a NUL
  }
  for (size_t k = 0; k < 11; ++k) putText(r, 730 + 21 * k, 20);   // gross pay items
  for (size_t k = 0; k < 5; ++k) putText(r, 961 + 21 * k, 20);    // after tax items 1 to 5
  for (size_t k = 0; k < 11; ++k) putText(r, 1585 + 33 * k, 20);  // gross pay run items
  for (size_t k = 0; k < 5; ++k) putText(r, 1948 + 33 * k, 20);   // after tax run items 1 to 5
  for (size_t k = 0; k < 4; ++k) putText(r, 2308 + 42 * k, 7);    // 42-byte entries
  putText(r, 2644, 20);                                           // after tax items 6 and 7
  putText(r, 2665, 20);
  for (size_t k = 0; k < 2; ++k) putText(r, 2686 + 33 * k, 20);   // after tax run items 6 and 7
  for (size_t k = 0; k < 4; ++k) putText(r, 2822 + 14 * k, 13);   // pension item names

  // Single blanks: male/female and the pension c/o number, the bytes of the
  // coded entries, pay method 2 and the NI category letters.
  for (size_t offset : {234, 235, 236, 237, 238, 239, 240, 241, 426, 434, 451, 459, 651, 1453, 1474, 1495,
                        1516, 2187}) {
    r[offset] = ' ';
  }

  putI16(r, 13, 3);  // pay interval
  putI16(r, 15, 3);  // last run pay interval
  for (size_t k = 0; k < 4; ++k) putI16(r, 283 + 32 * k + 30, 1);  // pension scheme flags
  r[425] = 'A';                                                    // NI code
  r[582] = 'C';                                                    // pay method 1
  putI32(r, 566, -1);
  putI16(r, 1303, -1);  // SSP run last band
  putI16(r, 1341, -1);  // SSP last year band
  putI16(r, 1375, 1);   // SMP h/r weeks
  putI32(r, 1549, -1);  // attachment due
  putI16(r, 1579, -1);  // ntg item ID
  for (size_t k = 0; k < 4; ++k) putI32(r, 2308 + 42 * k + 32, -1);

  // Pattern block: 466 four-bit values, high half of each byte first; 0 at
  // positions p with p mod 7 of 0 or 6, 4 elsewhere, up to 462; then 0.
  for (size_t p = 0; p <= 462; ++p) {
    uint8_t value = (p % 7 == 0 || p % 7 == 6) ? 0 : 4;
    r[1066 + p / 2] |= uint8_t(p % 2 == 0 ? value << 4 : value);
  }
  return r;
}

}  // namespace

std::span<const uint8_t, EMPLOYEE_RECORD_SIZE> defaultEmployeeRecord() {
  static const EmployeeBytes record = buildDefaultEmployeeRecord();
  return record;
}

}  // namespace kv
