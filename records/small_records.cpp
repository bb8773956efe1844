// Validators of the small record kinds: system details, configuration
// details, company details, bank entries and the internal payroll
// parameters.
#include <cstdint>

#include "records/validators.h"

namespace kv {

namespace {

bool inRange(size_t value, size_t low, size_t high) { return value >= low && value <= high; }
bool isUpperLetter(uint8_t c) { return c >= 'A' && c <= 'Z'; }

}  // namespace

// ---- System details ----------------------------------------------------------
//
//   0  i32      BACS volume serial number        (all layouts)
//   4  text(6)  BACS bureau number               (all)
//  11  byte     payslip style                    (all)
//  12  byte     payment link type, A to C        (B to E)
//  13  text(30) import file name                 (C to E)
//  48  i16      import layout number, 0 to 699   (C to E)
//  54  i16      P14 printer type, 0 to 3         (D, E)
//  56  byte     P14 orientation, P or L          (D, E)
//  59  text(50) bureau name                      (E)
//
// Record sizes: A 12, B 13, C 57, D 59, E 118; the delivered length (the
// size and up to 15 bytes more) tells the layouts apart, and for the
// lengths that C and D share, the top bits of the payslip style byte.

FieldError checkSystemRecord(Bytes data) {
  enum Layout { A, B, C, D, E } layout;
  size_t length = data.size();
  if (inRange(length, 12, 27)) {
    layout = A;
  } else if (inRange(length, 13, 28)) {
    layout = B;
  } else if ((u8(data, 11) & 0xC0) != 0) {
    if (!inRange(length, 57, 72)) return ERR_BAD_RECORD_SIZE;
    layout = C;
  } else if (inRange(length, 59, 74)) {
    layout = D;
  } else if (inRange(length, 118, 133)) {
    layout = E;
  } else {
    return ERR_BAD_RECORD_SIZE;
  }

  if (i32(data, 0) > 999999) return 204;
  if (!isFixedText(fieldAt(data, 4, 7), 6)) return 202;
  uint8_t style = u8(data, 11);
  switch (layout) {
    case A:
      if (!isUpperLetter(style)) return 203;
      break;
    case B:
      if (!inRange(style, 'A', 'P')) return 203;
      break;
    case C:
      if (!inRange(style & 0x7F, 'A', 'P')) return 203;
      break;
    case D:
    case E:
      if (style > 15) return 203;
      break;
  }
  if (layout == A) return std::nullopt;
  if (!inRange(u8(data, 12), 'A', 'C')) return 205;
  if (layout == B) return std::nullopt;
  if (!isFixedText(fieldAt(data, 13, 31), 30)) return 206;
  int16_t import_layout = i16(data, 48);
  if (import_layout < 0 || import_layout > 699) return 207;
  if (layout == C) return std::nullopt;
  int16_t printer_type = i16(data, 54);
  if (printer_type < 0 || printer_type > 3) return 208;
  uint8_t orientation = u8(data, 56);
  if (orientation != 'P' && orientation != 'L') return 209;
  if (layout == D) return std::nullopt;
  if (!isFixedText(fieldAt(data, 59, 51), 50)) return 210;
  return std::nullopt;
}

// ---- Configuration details -------------------------------------------------
//
//   0  byte      disk drive for BACS, A or B
//   1  byte      disk drive for PY year end, a drive letter or '*'
//   2  byte      disk drive for file maintenance, a drive letter
//   3  text(30)  data path
//  34  text(30)  spool file path
//  65  text(30)  BACS link file name
//  96  text(30)  nominal link file name
// 127  date      last date
// 133  i16       last company number, 1 to 999
// 135  3 x 140   printer blocks at 135, 275 and 415
//
// Printer block: 0 text(30) location; 31 initialise string of at most 19
// characters (a 19-character string has its NUL in the low byte of page
// stop); 50 u16 page stop; 52 u16 send line feeds; 54 u16 form feed
// position; 56 i16 lines per page; 58 u16 line spacing; 60 u16 left
// margin offset.
//
// Records of 256, 355 and 512 bytes are older layouts that are not checked.

FieldError checkConfigRecord(Bytes data) {
  size_t length = data.size();
  if (inRange(length, 256, 271) || length == 355 || inRange(length, 512, 527)) return std::nullopt;
  if (!inRange(length, 555, 570)) return ERR_BAD_RECORD_SIZE;

  uint8_t bacs_drive = u8(data, 0);
  if (bacs_drive != 'A' && bacs_drive != 'B') return 19;
  uint8_t year_end_drive = u8(data, 1);
  if (!isUpperLetter(year_end_drive) && year_end_drive != '*') return 20;
  if (!isUpperLetter(u8(data, 2))) return 21;
  for (uint32_t k = 0; k < 4; ++k) {
    if (!isFixedText(fieldAt(data, 3 + 31 * k, 31), 30)) return 22 + k;
  }
  if (!isValidDate(u16(data, 127), u16(data, 129), u16(data, 131))) return 26;
  int16_t last_company = i16(data, 133);
  if (last_company < 1 || last_company > 999) return 27;

  for (size_t block = 135; block <= 415; block += 140) {
    if (!isFixedText(fieldAt(data, block, 31), 30)) return 185;
    if (!isShortText(fieldAt(data, block + 31, 20), 19)) return 186;
    if (u16(data, block + 50) > 1) return 187;
    if (u16(data, block + 52) > 1) return 188;
    if (u16(data, block + 54) > 1) return 189;
    int16_t lines_per_page = i16(data, block + 56);
    if (lines_per_page < 1 || lines_per_page > 999) return 190;
    if (u16(data, block + 58) != 1) return 191;
    if (u16(data, block + 60) != 0) return 192;
  }
  return std::nullopt;
}

// ---- Company details -------------------------------------------------------
//
//   0 text(35) name; 36 text(35) address line 1; 72, 103, 134 text(30)
//   address lines 2 to 4; 165 text(9) address line 5; 175 text(18) phone;
//   194 text(18) fax; 213 either one text(35) or autopay references 1 and 2,
//   text(12) at 213 and 226; 249 u16 report width; 251 four passwords,
//   text(8) 9 bytes apart; 287 text(6) bank sort code; 294 text(10) account
//   number; 305 text(25) bank account name; 331 300 report IDs, i16 each.

FieldError checkCompanyRecord(Bytes data) {
  if (!inRange(data.size(), 931, 946)) return ERR_BAD_RECORD_SIZE;

  struct TextField {
    size_t offset;
    size_t width;
    uint32_t code;
  };
  static constexpr TextField HEADING_TEXTS[] = {
      {0, 35, 168},   {36, 35, 169},  {72, 30, 170},  {103, 30, 171},
      {134, 30, 172}, {165, 9, 173},  {175, 18, 174}, {194, 18, 175},
  };
  for (const TextField& f : HEADING_TEXTS) {
    if (!isFixedText(fieldAt(data, f.offset, f.width + 1), f.width)) return f.code;
  }
  if (!isFixedText(fieldAt(data, 213, 36), 35)) {
    if (!isFixedText(fieldAt(data, 213, 13), 12)) return 183;
    if (!isFixedText(fieldAt(data, 226, 13), 12)) return 184;
  }
  uint16_t report_width = u16(data, 249);
  if (report_width != 80 && report_width != 132 && report_width != 32 &&
      !isUpperLetter(uint8_t(report_width & 0xFF))) {
    return 177;
  }
  for (size_t k = 0; k < 4; ++k) {
    if (!isFixedText(fieldAt(data, 251 + 9 * k, 9), 8)) return 178;
  }
  if (!isFixedText(fieldAt(data, 287, 7), 6)) return 179;
  if (!isFixedText(fieldAt(data, 294, 11), 10)) return 180;
  if (!isFixedText(fieldAt(data, 305, 26), 25)) return 181;
  for (size_t k = 0; k < 300; ++k) {
    int16_t report_id = i16(data, 331 + 2 * k);
    if (report_id < 1 || report_id > 999) return 182;
  }
  return std::nullopt;
}

// ---- Bank entries ----------------------------------------------------------
//
//   0 text(6) bank sort code; 7 text(30) bank name; 38 text(35) branch name.

FieldError checkBankRecord(Bytes data) {
  if (!inRange(data.size(), 74, 89)) return ERR_BAD_RECORD_SIZE;
  if (!isFixedText(fieldAt(data, 0, 7), 6)) return 0;
  if (!isFixedText(fieldAt(data, 7, 31), 30)) return 1;
  if (!isFixedText(fieldAt(data, 38, 36), 35)) return 2;
  return std::nullopt;
}

// ---- Payroll parameters ----------------------------------------------------
//
//   0 u32 employee ID base offset, at most 0xF0FFFFFF.
//
// The length is not checked. A record shorter than 4 bytes has its missing
// bytes read as zero.

FieldError checkPayrollParameters(Bytes data) {
  uint32_t base_offset = 0;
  for (size_t k = 0; k < 4 && k < data.size(); ++k) base_offset |= uint32_t(data[k]) << (8 * k);
  if (base_offset > 0xF0FFFFFFu) return 211;
  return std::nullopt;
}

}  // namespace kv
