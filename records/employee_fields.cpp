// The field checks of employee and archive records (2914 bytes), as the
// steps of the employee record check.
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
#include <array>
#include <cmath>
#include <cstdint>
#include <string_view>

#include "core/run_state.h"
#include "records/employee_steps.h"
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
std::array<PensionSlot, 4> readPensionSlots(Bytes data, uint32_t tax_year) {
  std::array<PensionSlot, 4> slots;
  for (size_t k = 0; k < 4; ++k) slots[k] = pensionItemAt(data, k);

  const PensionSlot& fourth = slots[3];
  bool has_data = std::fabs(fourth.amount1) > TOLERANCE || std::fabs(fourth.amount2) > TOLERANCE ||
                  !totalPensionIsZero(data, 3);
  if (tax_year <= 102 && fourth.scheme != 20 && has_data) {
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

namespace employee_steps {


FieldError checkCode(Bytes data, uint32_t) {
  if (!isText(data, 0, 6)) return 28;
  return std::nullopt;
}

FieldError checkSettings(Bytes data, uint32_t) {
  if (!isFlag(i16(data, 11))) return 29;
  if (!isValidPayPeriod(i16(data, 13), i16(data, 19))) return 30;
  if (!isValidPayPeriod(i16(data, 15), i16(data, 17))) return 31;
  int16_t cancel = i16(data, 21);
  if (cancel < 0 || cancel > 2) return 32;
  if (!isFlag(i16(data, 23))) return 33;
  if (!isFlag(i16(data, 25))) return 34;
  return std::nullopt;
}

FieldError checkName(Bytes data, uint32_t) {
  Bytes name = fieldAt(data, 27, 26);
  if (!isFixedText(name, 25) || isBlankText(fixedText(name, 25))) return 35;
  return std::nullopt;
}

FieldError checkAddress(Bytes data, uint32_t) {
  for (uint32_t k = 0; k < 5; ++k) {
    if (!isText(data, 53 + 26 * k, 25)) return 36 + k;
  }
  return std::nullopt;
}

FieldError checkPersonalTexts(Bytes data, uint32_t) {
  if (!isText(data, 183, 20)) return 41;
  if (!isText(data, 204, 15)) return 42;
  if (!isText(data, 220, 13)) return 43;
  uint8_t sex = u8(data, 234);
  if (sex != ' ' && sex != 'M' && sex != 'F') return 44;
  if (!validPensionCoNumber(data)) return 45;
  return std::nullopt;
}

FieldError checkDatesAndHpa(Bytes data, uint32_t) {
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

FieldError checkPensionItems(Bytes data, uint32_t tax_year) {
  for (const PensionSlot& slot : readPensionSlots(data, tax_year)) {
    if (!isValidMoneyItem(slot.kind1, slot.amount1) || !isValidMoneyItem(slot.kind2, slot.amount2) ||
        !validSchemeCode(slot.scheme)) {
      return 54;
    }
  }
  return std::nullopt;
}

FieldError checkDirectorToP45(Bytes data, uint32_t) {
  if (!isFlag(i16(data, 423))) return 55;
  if (!isNiCategoryLetter(u8(data, 425))) return 56;
  if (i32(data, 437) > 1000) return 57;
  if (!validDate(dateAt(data, 441))) return 58;
  if (!isValidPayPeriod(i16(data, 447), i16(data, 449))) return 59;
  return std::nullopt;
}

FieldError checkSc60Entries(Bytes data, uint32_t) {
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

FieldError checkSmpAndPayMethod(Bytes data, uint32_t) {
  if (!validDate(dateAt(data, 576))) return 66;
  if (!isPayMethod(u8(data, 582))) return 67;
  return std::nullopt;
}

FieldError checkBank1(Bytes data, uint32_t) { return checkBankDetails(data, 583, 68); }

FieldError checkBank2(Bytes data, uint32_t) {
  uint8_t method2 = u8(data, 651);
  if (method2 != ' ' && !isPayMethod(method2)) return 73;
  return checkBankDetails(data, 652, 74);
}

FieldError checkBank2Amount(Bytes data, uint32_t) {
  if (!validMoneyAt(data, 720)) return 79;
  return std::nullopt;
}

FieldError checkPayItemAt(Bytes data, size_t offset, uint32_t code) {
  if (!validPayItem(data, offset)) return code;
  return std::nullopt;
}

FieldError checkLateAfterTaxItems(Bytes data, uint32_t) {
  // After tax items 6 and 7 are only there when byte 2644 is not NUL;
  // otherwise they read as blanks, which are valid.
  if (u8(data, 2644) != 0) {
    if (!validPayItem(data, 2644) || !validPayItem(data, 2665)) return 81;
  }
  return std::nullopt;
}

}  // namespace employee_steps
}  // namespace kv
