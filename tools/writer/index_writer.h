// Index building for the data file writer: B+-trees of fixed-length keys
// in whole pages, with their index header special records, and the keys of
// the payroll year file's three indexes.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "tools/writer/writer.h"

namespace kvw {

struct IndexShape {
  uint32_t index_number = 0;      // header special id 0xFF010000 + number
  uint32_t key_length = 0;
  uint32_t inner_key_length = 0;  // the first bytes of a key
  // At most this many keys per leaf and entries per inner node (0: as many
  // as fit in a page), so that small key sets can make deep trees.
  uint32_t max_leaf_keys = 0;
  uint32_t max_inner_entries = 0;
};

struct BuiltIndex {
  uint32_t header_record = 0;  // record id of the index header
  uint32_t root = 0;
  uint32_t first_leaf = 0;
  uint32_t last_leaf = 0;
  uint32_t levels = 0;         // inner levels above the leaves
  std::vector<uint32_t> leaves;            // leaf pages in chain order
  std::vector<std::vector<uint32_t>> inner;  // inner pages by level, root level last
};

// Builds the index of `keys`, which must be in strictly ascending order
// under the index's key order, and enters its header as a special record.
// No keys make a single empty leaf.
BuiltIndex buildIndex(DataFileBuilder& builder, const IndexShape& shape,
                      const std::vector<std::vector<uint8_t>>& keys);

// The payroll year file's indexes.
IndexShape employeeCodeShape();  // 1: 42-byte keys, inner key 6
IndexShape employeeIdShape();    // 2: 23-byte keys, inner key 6
IndexShape payDetailsShape();    // 3: 6-byte keys, inner key 2

std::vector<uint8_t> employeeCodeKey(std::string_view code, uint32_t employee_number, uint32_t record_id);
// frequency 0 to 3, period 0 to 63, flag 0 or 1.
std::vector<uint8_t> employeeIdKey(uint32_t employee_number, uint16_t sequence, uint32_t frequency,
                                   uint32_t period, uint32_t flag, std::string_view code,
                                   uint32_t record_id);
std::vector<uint8_t> payDetailsKey(uint8_t first, uint32_t record_id);

}  // namespace kvw
