// Payslip headings records (3412 bytes), payroll details records (4131 or
// 4393 bytes, with a payslip headings block at 719), and the built-in
// default payslip headings record.
//
// Payslip headings:
//    0 i16  pay interval, 0 to 3                  3
//    2 i16  run period, 0 to 56                   4
//    4 i16  cancel flag, 0 to 2                   5
//    6 i16  in archive, 0 or 1                    6
//    8 i16  multiply ATI's, 0 or 1                7
//   10 u16  deduct SSP from first item, <= 31     8
//   12 i16  spare, 0                              9
//   14 i32  net pay rounding, -1000 to 1000       10
//   18 i16  include 50's, 0 or 1                  11
//   20 i16  include 20's, 0 or 1                  12
//   22 i16  minimum no of 20's, 10's, 5's, 1's,   13 to 16
//           0 to 9 each, 2 bytes apart
//   30 text(8) nominal codes 1 to 6, 9 apart      17
//   84 104 items of 32 bytes                      18
//      item: 0 u16 type (<= 15), 2 text(20) heading, 23 text(8) code
//
// Nominal codes 7 and 8, when present, are kept one character each in the
// NUL position of the codes of items 83 to 98 (bytes 2739, 2771, ...,
// 3219); they are present when byte 2739 is not NUL.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "records/validators.h"

namespace kv {

namespace {

constexpr size_t ITEM_BASE = 84;
constexpr size_t ITEM_SIZE = 32;
constexpr size_t ITEM_COUNT = 104;
constexpr size_t NOMINAL_7_FIRST = 2739;  // last byte of item 83
constexpr size_t NOMINAL_7_8_CHARS = 16;

using HeadingsBytes = std::array<uint8_t, PAYSLIP_HEADINGS_SIZE>;

bool inRange(int32_t value, int32_t low, int32_t high) { return value >= low && value <= high; }

// Checks a payslip headings block of exactly PAYSLIP_HEADINGS_SIZE bytes.
FieldError checkHeadingsBlock(Bytes block) {
  // Take nominal codes 7 and 8 out of the item codes, so that the codes of
  // items 83 to 98 end at their NUL position again.
  HeadingsBytes h;
  std::copy(block.begin(), block.end(), h.begin());
  std::array<uint8_t, 18> nominal78;
  std::memset(nominal78.data(), ' ', nominal78.size());
  nominal78[8] = 0;
  nominal78[17] = 0;
  if (h[NOMINAL_7_FIRST] != 0) {
    for (size_t k = 0; k < NOMINAL_7_8_CHARS; ++k) {
      uint8_t& c = h[NOMINAL_7_FIRST + ITEM_SIZE * k];
      nominal78[k < 8 ? k : k + 1] = c;
      c = 0;
    }
  }
  Bytes data(h);

  if (!inRange(i16(data, 0), 0, 3)) return 3;
  if (!inRange(i16(data, 2), 0, 56)) return 4;
  if (!inRange(i16(data, 4), 0, 2)) return 5;
  if (!inRange(i16(data, 6), 0, 1)) return 6;
  if (!inRange(i16(data, 8), 0, 1)) return 7;
  if (u16(data, 10) > 31) return 8;
  if (i16(data, 12) != 0) return 9;
  if (!inRange(i32(data, 14), -1000, 1000)) return 10;
  if (!inRange(i16(data, 18), 0, 1)) return 11;
  if (!inRange(i16(data, 20), 0, 1)) return 12;
  for (uint32_t k = 0; k < 4; ++k) {
    if (!inRange(i16(data, 22 + 2 * k), 0, 9)) return 13 + k;
  }
  for (size_t k = 0; k < 6; ++k) {
    if (!isFixedText(fieldAt(data, 30 + 9 * k, 9), 8)) return 17;
  }
  if (!isFixedText(Bytes(nominal78).first(9), 8) || !isFixedText(Bytes(nominal78).subspan(9), 8)) return 17;

  for (size_t k = 0; k < ITEM_COUNT; ++k) {
    size_t item = ITEM_BASE + ITEM_SIZE * k;
    Bytes heading = fieldAt(data, item + 2, 21);
    if (u16(data, item) > 15 || !isFixedText(heading, 20) || !isFixedText(fieldAt(data, item + 23, 9), 8) ||
        !checkPayItemText(fieldText(heading))) {
      return 18;
    }
  }
  return std::nullopt;
}

}  // namespace

FieldError checkPayslipHeadings(Bytes data) {
  if (data.size() < PAYSLIP_HEADINGS_SIZE || data.size() > PAYSLIP_HEADINGS_SIZE + 15) {
    return ERR_BAD_RECORD_SIZE;
  }
  return checkHeadingsBlock(data.first(PAYSLIP_HEADINGS_SIZE));
}

// Payroll details:
//  148 13 x i16  first week in tax month        201
//  602 text(6)   BACS user number               193
//  619 text(12)  permit number                  194
//  632 text(16)  accounts office reference      195
//  649 text(3)   tax district number            196
//  653 text(7)   employer reference (not checked)
//  661 text(40)  tax district name              198
//  702 text(6)   employer code                  199
//  709 text(9)   employer cont. out cert. no.   200
//  719 payslip headings block                   3 to 18
// The longer layout adds 262 bytes that are not checked.
FieldError checkPayrollDetails(Bytes data) {
  size_t length = data.size();
  if (!(length >= 4131 && length <= 4146) && !(length >= 4393 && length <= 4408)) return ERR_BAD_RECORD_SIZE;

  struct TextField {
    size_t offset;
    size_t width;
    uint32_t code;
  };
  static constexpr TextField TEXTS[] = {
      {602, 6, 193}, {619, 12, 194}, {632, 16, 195}, {649, 3, 196},
      {661, 40, 198}, {702, 6, 199}, {709, 9, 200},
  };
  for (const TextField& f : TEXTS) {
    if (!isFixedText(fieldAt(data, f.offset, f.width + 1), f.width)) return f.code;
  }

  // First week of each tax month: rising, at most 54, the last one 54.
  for (size_t k = 0; k < 12; ++k) {
    int16_t week = i16(data, 148 + 2 * k);
    if (week > 54 || week >= i16(data, 150 + 2 * k)) return 201;
  }
  if (i16(data, 172) != 54) return 201;

  return checkHeadingsBlock(data.subspan(719, PAYSLIP_HEADINGS_SIZE));
}

// ---- The built-in default payslip headings record --------------------------

namespace {

constexpr HeadingsBytes buildDefaultPayslipHeadings() {
  HeadingsBytes r{};
  auto put_text = [&r](size_t offset, size_t width, std::string_view text) {
    std::fill_n(r.begin() + offset, width, uint8_t(' '));
    std::copy(text.begin(), text.end(), r.begin() + offset);
    r[offset + width] = 0;
  };
  r[10] = 1;  // deduct SSP from first item
  r[20] = 1;  // include 20's
  for (size_t k = 0; k < 6; ++k) put_text(30 + 9 * k, 8, "");

  struct NamedItem {
    size_t number;  // 1 to 104
    uint16_t type;
    std::string_view heading;
  };
  constexpr NamedItem NAMED_ITEMS[] = {
      {100, 15, "Misc Gross"}, {101, 0, "Misc Net"}, {102, 7, "HP Accrual"}, {103, 15, "SSP"}, {104, 15, "SMP"},
  };
  for (size_t k = 0; k < ITEM_COUNT; ++k) {
    size_t item = ITEM_BASE + ITEM_SIZE * k;
    put_text(item + 2, 20, "");
    put_text(item + 23, 8, "");
  }
  for (const NamedItem& named : NAMED_ITEMS) {
    size_t item = ITEM_BASE + ITEM_SIZE * (named.number - 1);
    r[item] = uint8_t(named.type);
    r[item + 1] = uint8_t(named.type >> 8);
    put_text(item + 2, 20, named.heading);
  }
  return r;
}

// Built when the program is compiled: read-only data.
constexpr HeadingsBytes DEFAULT_PAYSLIP_HEADINGS_RECORD = buildDefaultPayslipHeadings();

}  // namespace

std::span<const uint8_t, PAYSLIP_HEADINGS_SIZE> defaultPayslipHeadingsRecord() {
  return DEFAULT_PAYSLIP_HEADINGS_RECORD;
}

}  // namespace kv
