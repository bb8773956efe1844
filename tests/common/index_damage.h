// Damage of index nodes in finished data files, and nodes made by hand for
// trees the index writer would never build (loops, shared children, too
// many levels). Node bytes are changed in place and the page restamped, so
// the damage made is the only fault of the page.
#pragma once

#include <cstdint>
#include <vector>

#include "tools/writer/writer.h"

namespace kvtest {

// File offset of byte `offset` of page `page`.
inline size_t nodeByte(uint32_t page_size, uint32_t page, size_t offset) {
  return size_t(page - 1) * page_size + offset;
}

inline void setNode16(std::vector<uint8_t>& file, uint32_t page_size, uint32_t page, size_t offset,
                      uint16_t value) {
  kvw::put16(file, nodeByte(page_size, page, offset), value);
  kvw::restampPage(file, page_size, page);
}

inline void setNode32(std::vector<uint8_t>& file, uint32_t page_size, uint32_t page, size_t offset,
                      uint32_t value) {
  kvw::put32(file, nodeByte(page_size, page, offset), value);
  kvw::restampPage(file, page_size, page);
}

inline void setNodeBytes(std::vector<uint8_t>& file, uint32_t page_size, uint32_t page, size_t offset,
                         const std::vector<uint8_t>& bytes) {
  std::copy(bytes.begin(), bytes.end(), file.begin() + nodeByte(page_size, page, offset));
  kvw::restampPage(file, page_size, page);
}

inline std::vector<uint8_t> nodeBytes(const std::vector<uint8_t>& file, uint32_t page_size, uint32_t page,
                                      size_t offset, size_t count) {
  auto begin = file.begin() + nodeByte(page_size, page, offset);
  return std::vector<uint8_t>(begin, begin + count);
}

// Node fields.
constexpr size_t NODE_USED = 2;
constexpr size_t NODE_PREVIOUS = 4;   // leaves
constexpr size_t NODE_NEXT = 8;       // leaves
constexpr size_t NODE_LEFTMOST = 4;   // inner nodes
constexpr size_t LEAF_KEYS = 12;
constexpr size_t INNER_ENTRIES = 8;

// Content of a leaf page holding `keys`.
inline std::vector<uint8_t> leafNode(uint32_t previous, uint32_t next, const std::vector<std::vector<uint8_t>>& keys) {
  std::vector<uint8_t> node;
  kvw::put16(node, 0, 0x7F20);
  kvw::put32(node, 4, previous);
  kvw::put32(node, 8, next);
  for (const auto& key : keys) node.insert(node.end(), key.begin(), key.end());
  kvw::put16(node, 2, uint16_t(node.size()));
  return node;
}

// Content of an inner page: leftmost child, then (inner key, child) pairs.
struct InnerEntry {
  std::vector<uint8_t> inner_key;
  uint32_t child = 0;
};
inline std::vector<uint8_t> innerNode(uint32_t leftmost, const std::vector<InnerEntry>& entries) {
  std::vector<uint8_t> node;
  kvw::put16(node, 0, 0x7F30);
  kvw::put32(node, 4, leftmost);
  for (const auto& entry : entries) {
    node.insert(node.end(), entry.inner_key.begin(), entry.inner_key.end());
    size_t at = node.size();
    kvw::put32(node, at, entry.child);
  }
  kvw::put16(node, 2, uint16_t(node.size()));
  return node;
}

// Enters an index header (root, first leaf, last leaf) for index `number`.
inline void addIndexHeader(kvw::DataFileBuilder& builder, uint32_t number, uint32_t root, uint32_t first,
                           uint32_t last) {
  std::vector<uint8_t> header;
  kvw::put32(header, 0, 0xFF010000u + number);
  kvw::put32(header, 4, root);
  kvw::put32(header, 8, first);
  kvw::put32(header, 12, last);
  kvw::put32(header, 16, 0);
  builder.setSpecial(0xFF010000u + number, builder.addRecord(0x7F02, header));
}

}  // namespace kvtest
