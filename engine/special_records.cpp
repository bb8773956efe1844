// Special records: records found by a 32-bit special id through the
// special record directory, record 0x01000001 (page 1, slot 1).
#include <vector>

#include "engine/coding.h"
#include "engine/engine.h"
#include "engine/format.h"

namespace kv {

int findSpecialRecord(DataFile& file, uint32_t special_id, uint32_t& record_id) {
  std::vector<uint8_t> directory;
  if (readRecordAlloc(file, SPECIAL_DIRECTORY_ID, directory, nullptr, nullptr) != 0) return -1;
  const Bytes dir(directory);
  const uint32_t count = u16(dir, DIRECTORY_COUNT_OFFSET);
  // A count larger than the record holds reads only the entries it holds.
  for (uint32_t i = 0; i < count; ++i) {
    const size_t at = DIRECTORY_ENTRIES_OFFSET + size_t(i) * DIRECTORY_ENTRY_SIZE;
    if (!fits(dir, at, DIRECTORY_ENTRY_SIZE)) break;
    if (u32At(dir.data() + at) == special_id) {
      record_id = u32At(dir.data() + at + 4);
      return 0;
    }
  }
  return 1;
}

int readSpecialRecord(DataFile& file, uint32_t special_id, uint8_t* buffer, uint32_t buffer_size,
                      uint32_t* size) {
  uint32_t record_id = 0;
  int rc = findSpecialRecord(file, special_id, record_id);
  if (rc != 0) return rc;
  return readRecord(file, record_id, buffer, buffer_size, size, nullptr);
}

}  // namespace kv
