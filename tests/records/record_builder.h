// Builds record data for the record validator tests: a byte buffer with
// little-endian setters and blank-padded text fields, and good records of
// each small kind to damage one field at a time.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

#include "engine/coding.h"
#include "records/records.h"

namespace kvtest {

struct Record {
  std::vector<uint8_t> bytes;

  explicit Record(size_t size) : bytes(size, 0) {}
  explicit Record(std::span<const uint8_t> from) : bytes(from.begin(), from.end()) {}

  kv::Bytes span() const { return bytes; }
  size_t size() const { return bytes.size(); }
  void resize(size_t size) { bytes.resize(size, 0); }

  // A text field of width n: `text` padded with blanks to n, then a NUL.
  Record& text(size_t offset, size_t width, std::string_view text) {
    for (size_t k = 0; k < width; ++k) bytes.at(offset + k) = k < text.size() ? uint8_t(text[k]) : ' ';
    bytes.at(offset + width) = 0;
    return *this;
  }
  // Raw bytes, with no padding or NUL.
  Record& raw(size_t offset, std::string_view text) {
    for (size_t k = 0; k < text.size(); ++k) bytes.at(offset + k) = uint8_t(text[k]);
    return *this;
  }
  Record& u8(size_t offset, uint8_t v) {
    bytes.at(offset) = v;
    return *this;
  }
  Record& u16(size_t offset, uint16_t v) {
    bytes.at(offset) = uint8_t(v);
    bytes.at(offset + 1) = uint8_t(v >> 8);
    return *this;
  }
  Record& i16(size_t offset, int16_t v) { return u16(offset, uint16_t(v)); }
  Record& u32(size_t offset, uint32_t v) {
    for (size_t k = 0; k < 4; ++k) bytes.at(offset + k) = uint8_t(v >> (8 * k));
    return *this;
  }
  Record& i32(size_t offset, int32_t v) { return u32(offset, uint32_t(v)); }
  Record& f64(size_t offset, double v) {
    uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    u32(offset, uint32_t(bits));
    return u32(offset + 4, uint32_t(bits >> 32));
  }
  Record& money(size_t offset, uint16_t kind, double value) { return u16(offset, kind).f64(offset + 2, value); }
  Record& date(size_t offset, uint16_t day, uint16_t month, uint16_t year) {
    return u16(offset, day).u16(offset + 2, month).u16(offset + 4, year);
  }
};

// Bank entry, 74 bytes, passing every check.
inline Record goodBank() {
  Record r(74);
  r.text(0, 6, "123456").text(7, 30, "Northern Bank").text(38, 35, "High Street");
  return r;
}

// System details of the longest layout (118 bytes), passing every check.
inline Record goodSystemE() {
  Record r(118);
  r.i32(0, 123).text(4, 6, "B12345").u8(11, 3).u8(12, 'B').text(13, 30, "IMPORT.TXT").i16(48, 5);
  r.i16(54, 2).u8(56, 'L').text(59, 50, "Bureau");
  return r;
}

// Configuration details, 555 bytes, passing every check.
inline Record goodConfig() {
  Record r(555);
  r.u8(0, 'A').u8(1, '*').u8(2, 'C');
  for (size_t k = 0; k < 4; ++k) r.text(3 + 31 * k, 30, "C:\\PAY");
  r.date(127, 5, 4, 2010).i16(133, 12);
  for (size_t block = 135; block <= 415; block += 140) {
    r.text(block, 30, "LPT1").u8(block + 31, 0).i16(block + 56, 66).u16(block + 58, 1);
  }
  return r;
}

// Company details, 931 bytes, passing every check.
inline Record goodCompany() {
  Record r(931);
  r.text(0, 35, "Acme Ltd").text(36, 35, "1 Main Road").text(72, 30, "Town");
  r.text(103, 30, "").text(134, 30, "").text(165, 9, "AB1 2CD");
  r.text(175, 18, "01234 567890").text(194, 18, "");
  r.text(213, 12, "REF1").text(226, 12, "REF2");
  r.u16(249, 80);
  for (size_t k = 0; k < 4; ++k) r.text(251 + 9 * k, 8, "");
  r.text(287, 6, "123456").text(294, 10, "12345678").text(305, 25, "Acme Ltd");
  for (size_t k = 0; k < 300; ++k) r.i16(331 + 2 * k, int16_t(1 + k));
  return r;
}

// Employee record: the built-in default with a name, passing every check.
inline Record goodEmployee() {
  Record r(kv::defaultEmployeeRecord());
  r.text(27, 25, "Smith J");
  return r;
}

// Payroll details, 4131 bytes, with the built-in default payslip headings,
// passing every check.
inline Record goodPayrollDetails() {
  Record r(4131);
  r.text(602, 6, "123456").text(619, 12, "").text(632, 16, "123PA00012345").text(649, 3, "123");
  r.text(653, 7, "A1234").text(661, 40, "Cardiff").text(702, 6, "").text(709, 9, "");
  const int16_t weeks[13] = {1, 5, 9, 14, 18, 22, 27, 31, 36, 40, 44, 48, 54};
  for (size_t k = 0; k < 13; ++k) r.i16(148 + 2 * k, weeks[k]);
  auto headings = kv::defaultPayslipHeadingsRecord();
  std::copy(headings.begin(), headings.end(), r.bytes.begin() + 719);
  return r;
}

}  // namespace kvtest
