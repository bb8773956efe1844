// Difference codes of coded payroll records, as the expansions apply them
// (the public forms, runLengthExpand and applyDifferences, are in
// expansion.h): the decoding of a code run by run, and its application
// that also gives the change it makes to the record CRC.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "checks/expansion.h"
#include "records/records.h"

namespace kv {

// The cancel flag of the expanded employee record, carried outside the code.
constexpr size_t EMPLOYEE_CANCEL_FLAG = 21;

// Decodes a difference code for a record of `size` bytes, handing each run
// to `apply` with its place in the record and its bytes in the code (both
// checked to lie inside). 0 at the end code; -1 for a code that runs past
// the record or its own end, after the runs before the fault were applied.
template <typename ApplyRun>
int forEachDifference(Bytes code, size_t size, ApplyRun apply) {
  size_t in = 0, at = 0;
  for (;;) {
    if (in >= code.size()) return -1;  // no end code
    uint8_t c = code[in++];
    if (c == 0xFF) return 0;
    size_t skip, count;
    if (c < 0x80) {
      skip = (c >> 2) & 0x1F;
      count = size_t(c & 3) + 1;
    } else {
      if (in >= code.size()) return -1;
      skip = size_t((c >> 4) & 7) * 256 + code[in++];
      count = c & 0x0F;
    }
    if (skip + count > size - at) return -1;
    at += skip;
    if (count > code.size() - in) return -1;
    apply(at, code.data() + in, count);
    at += count;
    in += count;
  }
}

// applyDifferences on `record` (the first file-employee-size bytes of an
// expanded record), also giving `change`: the CRC, from a zero register,
// of the old bytes xored with the new over the whole record. The cancel
// flag counts as unchanged, being 0 for the record CRC before and after.
// The record's new CRC is its old one xored with `change`, so a record
// costs its changed runs rather than its whole length. Writes and fails
// exactly as applyDifferences does.
// With `changes`, each run's bytes are also marked changed there.
int applyDifferencesTracked(Bytes code, std::span<uint8_t> record, uint16_t& change,
                            EmployeeChanges* changes);

}  // namespace kv
