#include "checks/difference_codes.h"

#include <cstring>

#include "engine/crc16.h"

namespace kv {

int runLengthExpand(Bytes code, uint32_t coded_length, std::span<uint8_t> output, uint32_t& produced) {
  produced = 0;
  if (coded_length > code.size()) return -1;
  Bytes coded = code.first(coded_length);
  size_t in = 0, out = 0;
  while (in < coded.size()) {
    size_t literals = coded[in++];
    if (literals > output.size() - out) return -1;
    if (literals > coded.size() - in) return -1;
    std::memcpy(output.data() + out, coded.data() + in, literals);
    in += literals;
    out += literals;
    if (in >= coded.size()) return -1;  // the group's run count is missing
    size_t run = coded[in++];
    if (run > 0) {
      if (run > output.size() - out) return -1;
      if (in >= coded.size()) return -1;  // the run byte is missing
      std::memset(output.data() + out, coded[in++], run);
      out += run;
    }
  }
  produced = uint32_t(out);
  return 0;
}

int applyDifferences(Bytes code, std::span<uint8_t> output) {
  return forEachDifference(code, output.size(), [&](size_t at, const uint8_t* from, size_t count) {
    std::memcpy(output.data() + at, from, count);
  });
}

int applyDifferencesTracked(Bytes code, std::span<uint8_t> record, uint16_t& change,
                            EmployeeChanges* changes) {
  Crc16Change tracked(record.size());
  const int status = forEachDifference(code, record.size(), [&](size_t at, const uint8_t* from, size_t count) {
    if (count == 0) return;
    if (changes) changes->mark(at, count);
    // The run's change, at the end of a 16-byte block (count is at most
    // 15) that ends where the run does: byte i of the run is byte
    // 16 - count + i of the block. The cancel flag's bytes count as 0.
    uint8_t* to = record.data() + at;
    uint64_t low = 0, high = 0;
    for (size_t i = 0; i < count; ++i) {
      const size_t place = 16 - count + i;
      const bool flag = at + i >= EMPLOYEE_CANCEL_FLAG && at + i < EMPLOYEE_CANCEL_FLAG + 2;
      const uint64_t difference = flag ? 0 : uint8_t(to[i] ^ from[i]);
      if (place < 8) {
        low |= difference << (8 * place);
      } else {
        high |= difference << (8 * (place - 8));
      }
    }
    tracked.addBlock(at + count, low, high);
    std::memcpy(to, from, count);
  });
  if (status != 0) return status;
  change = tracked.value();
  return 0;
}

}  // namespace kv
