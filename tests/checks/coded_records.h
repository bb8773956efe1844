// Coded payroll records for the tests: run-length and difference encoders
// written from the codes' definitions, and the stored forms of default,
// employee, archive and payslip headings records. They use the writer's CRC,
// not the program's.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "tools/writer/writer.h"

namespace codedtest {

using Buf = std::vector<uint8_t>;

// Run-length code: groups of literals, each followed by a run (possibly 0).
inline Buf runLengthCode(const Buf& data) {
  Buf code;
  size_t i = 0;
  while (i < data.size()) {
    // Literals up to the next run of three or more equal bytes.
    size_t start = i;
    auto runAt = [&](size_t at) {
      size_t n = 1;
      while (at + n < data.size() && data[at + n] == data[at] && n < 255) ++n;
      return n;
    };
    while (i < data.size() && i - start < 255 && runAt(i) < 3) ++i;
    code.push_back(uint8_t(i - start));
    code.insert(code.end(), data.begin() + long(start), data.begin() + long(i));
    if (i < data.size() && runAt(i) >= 3) {
      size_t run = runAt(i);
      code.push_back(uint8_t(run));
      code.push_back(data[i]);
      i += run;
    } else {
      code.push_back(0);
    }
  }
  return code;
}

// Difference code turning `base` into `target` (same size), with its end code.
inline Buf differenceCode(const Buf& base, const Buf& target) {
  Buf code;
  size_t pos = 0, n = std::min(base.size(), target.size());
  while (true) {
    size_t d = pos;
    while (d < n && base[d] == target[d]) ++d;
    if (d >= n) break;
    size_t skip = d - pos;
    while (skip > 2047) {  // skip forward with empty entries
      code.push_back(0xF0);
      code.push_back(0xFF);
      skip -= 2047;
      pos += 2047;
    }
    // 0xFF is the end code: a long entry with skip 1792 or more copies at most 14.
    const size_t most = skip >= 1792 ? 14 : 15;
    size_t count = 0;
    while (d + count < n && count < most && base[d + count] != target[d + count]) ++count;
    if (skip <= 31 && count <= 4) {
      code.push_back(uint8_t((skip << 2) | (count - 1)));
    } else {
      code.push_back(uint8_t(0x80 | ((skip >> 8) << 4) | count));
      code.push_back(uint8_t(skip & 0xFF));
    }
    code.insert(code.end(), target.begin() + long(d), target.begin() + long(d + count));
    pos = d + count;
  }
  code.push_back(0xFF);
  return code;
}

// A default record or DEFREC record: coded length, inner type, the code.
inline Buf defaultRecord(uint16_t inner_type, const Buf& expanded) {
  Buf code = runLengthCode(expanded);
  Buf out(4 + code.size());
  out[0] = uint8_t(code.size() & 0xFF);
  out[1] = uint8_t(code.size() >> 8);
  out[2] = uint8_t(inner_type & 0xFF);
  out[3] = uint8_t(inner_type >> 8);
  std::copy(code.begin(), code.end(), out.begin() + 4);
  return out;
}

// The record CRC: over the first `size` bytes with offset 21 counted as 0.
inline uint16_t recordCrc(const Buf& expanded, size_t size) {
  Buf copy(expanded.begin(), expanded.begin() + long(size));
  if (size > 21) copy[21] = 0;
  if (size > 22) copy[22] = 0;
  return kvw::crc16(copy);
}

// Stored employee or archive record giving `target` (file-employee-size
// bytes) on top of `base`, with the cancel flag `flags` and 0-3 bits.
inline Buf storedEmployee(uint8_t base_slot, uint8_t flags, const Buf& base, const Buf& target) {
  uint16_t crc = recordCrc(target, target.size());
  Buf out = {base_slot, flags, 0, 0, uint8_t(crc & 0xFF), uint8_t(crc >> 8)};
  Buf diff = differenceCode(base, target);
  out.insert(out.end(), diff.begin(), diff.end());
  return out;
}

inline Buf storedPayslipHeadings(uint8_t cancel, const Buf& base, const Buf& target) {
  Buf out = {cancel};
  Buf diff = differenceCode(base, target);
  out.insert(out.end(), diff.begin(), diff.end());
  return out;
}

// A patterned record of `size` bytes: mostly zeros, some texts.
inline Buf pattern(size_t size, uint8_t seed) {
  Buf out(size, 0);
  for (size_t i = 0; i < size; i += 97) out[i] = uint8_t(seed + i / 97);
  return out;
}

}  // namespace codedtest
