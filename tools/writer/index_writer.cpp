// Index building: a B+-tree of fixed-length keys laid out in whole pages,
// bottom up, and its index header special record.
//
// Node pages (the page's checksum follows the node):
//   leaf  : u16 0x7F20, u16 used length, u32 previous leaf, u32 next leaf,
//           then the keys from offset 12
//   inner : u16 0x7F30, u16 used length, u32 leftmost child, then entries
//           of (first inner_key_length bytes of a key, u32 child page)
// An inner entry's key is the first key of its child's subtree. The index
// header (type 0x7F02, special id 0xFF010000 + index number) is 20 bytes:
// special id, root, first leaf, last leaf, 0.
#include <algorithm>
#include <stdexcept>

#include "tools/writer/index_writer.h"

namespace kvw {

namespace {

constexpr uint16_t LEAF_MARKER = 0x7F20;
constexpr uint16_t INNER_MARKER = 0x7F30;
constexpr uint32_t LEAF_HEADER = 12;
constexpr uint32_t INNER_HEADER = 8;
constexpr uint16_t TYPE_INDEX_HEADER = 0x7F02;

// Splits `count` items into the fewest groups of at most `most`, as even
// as possible. Gives the size of each group.
std::vector<size_t> groupSizes(size_t count, size_t most) {
  size_t groups = std::max<size_t>(1, (count + most - 1) / most);
  std::vector<size_t> sizes(groups, count / groups);
  for (size_t i = 0; i < count % groups; ++i) ++sizes[i];
  return sizes;
}

// A node of the level being built: its page and the first key beneath it.
struct Built {
  uint32_t page = 0;
  const std::vector<uint8_t>* first_key = nullptr;
};

}  // namespace

BuiltIndex buildIndex(DataFileBuilder& builder, const IndexShape& shape,
                      const std::vector<std::vector<uint8_t>>& keys) {
  const uint32_t usable = builder.pageSize() - 2;
  if (shape.key_length == 0 || shape.inner_key_length == 0 || shape.inner_key_length > shape.key_length)
    throw std::invalid_argument("buildIndex: bad key lengths");
  for (const auto& key : keys) {
    if (key.size() != shape.key_length) throw std::invalid_argument("buildIndex: key of the wrong length");
  }
  uint32_t leaf_room = (usable - LEAF_HEADER) / shape.key_length;
  uint32_t inner_room = (usable - INNER_HEADER) / (shape.inner_key_length + 4);
  uint32_t leaf_keys = shape.max_leaf_keys != 0 ? std::min(shape.max_leaf_keys, leaf_room) : leaf_room;
  uint32_t inner_entries = shape.max_inner_entries != 0 ? std::min(shape.max_inner_entries, inner_room) : inner_room;
  if (leaf_keys == 0 || inner_entries == 0) throw std::invalid_argument("buildIndex: pages too small");

  BuiltIndex index;

  // Leaves: reserved first, so that each can name its neighbours.
  std::vector<size_t> sizes = groupSizes(keys.size(), leaf_keys);
  for (size_t i = 0; i < sizes.size(); ++i) index.leaves.push_back(builder.reservePage());
  std::vector<Built> level;
  size_t next_key = 0;
  for (size_t i = 0; i < sizes.size(); ++i) {
    std::vector<uint8_t> node;
    uint32_t used = LEAF_HEADER + uint32_t(sizes[i]) * shape.key_length;
    put16(node, 0, LEAF_MARKER);
    put16(node, 2, uint16_t(used));
    put32(node, 4, i == 0 ? 0 : index.leaves[i - 1]);
    put32(node, 8, i + 1 == sizes.size() ? 0 : index.leaves[i + 1]);
    if (sizes[i] != 0) level.push_back({index.leaves[i], &keys[next_key]});
    for (size_t k = 0; k < sizes[i]; ++k, ++next_key) node.insert(node.end(), keys[next_key].begin(), keys[next_key].end());
    builder.setRawPage(index.leaves[i], node);
  }
  index.first_leaf = index.leaves.front();
  index.last_leaf = index.leaves.back();
  index.root = index.first_leaf;

  // Inner levels, bottom up, until one node holds the whole tree.
  while (level.size() > 1) {
    std::vector<Built> parents;
    std::vector<uint32_t> pages;
    size_t child = 0;
    for (size_t group : groupSizes(level.size(), inner_entries + 1)) {
      std::vector<uint8_t> node;
      uint32_t used = INNER_HEADER + uint32_t(group - 1) * (shape.inner_key_length + 4);
      put16(node, 0, INNER_MARKER);
      put16(node, 2, uint16_t(used));
      put32(node, 4, level[child].page);
      const std::vector<uint8_t>* first_key = level[child].first_key;
      for (size_t e = 1; e < group; ++e) {
        const Built& entry = level[child + e];
        size_t offset = node.size();
        node.insert(node.end(), entry.first_key->begin(), entry.first_key->begin() + shape.inner_key_length);
        put32(node, offset + shape.inner_key_length, entry.page);
      }
      child += group;
      uint32_t page = builder.addRawPage(node);
      pages.push_back(page);
      parents.push_back({page, first_key});
    }
    index.inner.push_back(pages);
    level = std::move(parents);
  }
  if (!index.inner.empty()) index.root = index.inner.back().front();
  index.levels = uint32_t(index.inner.size());

  std::vector<uint8_t> header;
  uint32_t special_id = 0xFF010000u + shape.index_number;
  put32(header, 0, special_id);
  put32(header, 4, index.root);
  put32(header, 8, index.first_leaf);
  put32(header, 12, index.last_leaf);
  put32(header, 16, 0);
  index.header_record = builder.addRecord(TYPE_INDEX_HEADER, header);
  builder.setSpecial(special_id, index.header_record);
  return index;
}

IndexShape employeeCodeShape() { return {1, 42, 6, 0, 0}; }
IndexShape employeeIdShape() { return {2, 23, 6, 0, 0}; }
IndexShape payDetailsShape() { return {3, 6, 2, 0, 0}; }

std::vector<uint8_t> employeeCodeKey(std::string_view code, uint32_t employee_number, uint32_t record_id) {
  std::vector<uint8_t> key(42, 0);
  for (size_t i = 0; i < 6; ++i) key[i] = i < code.size() ? uint8_t(code[i]) : uint8_t(' ');
  put32(key, 6, employee_number);
  put32(key, 13, record_id);
  return key;
}

std::vector<uint8_t> employeeIdKey(uint32_t employee_number, uint16_t sequence, uint32_t frequency,
                                   uint32_t period, uint32_t flag, std::string_view code,
                                   uint32_t record_id) {
  std::vector<uint8_t> key(23, 0);
  put32(key, 0, employee_number);
  put16(key, 4, sequence);
  put16(key, 6, uint16_t((period & 0x3F) | ((frequency & 3) << 6) | ((flag & 1) << 15)));
  for (size_t i = 0; i < 6; ++i) key[13 + i] = i < code.size() ? uint8_t(code[i]) : uint8_t(' ');
  put32(key, 19, record_id);
  return key;
}

std::vector<uint8_t> payDetailsKey(uint8_t first, uint32_t record_id) {
  std::vector<uint8_t> key(6, 0);
  key[0] = first;
  put32(key, 2, record_id);
  return key;
}

}  // namespace kvw
