// The built-in default employee record: the record a payroll year file's
// default employee record is compared with.
#include <algorithm>
#include <array>
#include <cstdint>
#include <span>

#include "records/validators.h"

namespace kv {

namespace {

using EmployeeBytes = std::array<uint8_t, EMPLOYEE_RECORD_SIZE>;

constexpr void putText(EmployeeBytes& r, size_t offset, size_t width) {
  std::fill_n(r.begin() + offset, width, uint8_t(' '));
  r[offset + width] = 0;
}

constexpr void putI16(EmployeeBytes& r, size_t offset, int16_t value) {
  uint16_t v = uint16_t(value);
  r[offset] = uint8_t(v);
  r[offset + 1] = uint8_t(v >> 8);
}

constexpr void putI32(EmployeeBytes& r, size_t offset, int32_t value) {
  uint32_t v = uint32_t(value);
  for (size_t k = 0; k < 4; ++k) r[offset + k] = uint8_t(v >> (8 * k));
}

constexpr EmployeeBytes buildDefaultEmployeeRecord() {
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

// Built when the program is compiled: read-only data.
constexpr EmployeeBytes DEFAULT_EMPLOYEE_RECORD = buildDefaultEmployeeRecord();

}  // namespace

std::span<const uint8_t, EMPLOYEE_RECORD_SIZE> defaultEmployeeRecord() { return DEFAULT_EMPLOYEE_RECORD; }

}  // namespace kv
