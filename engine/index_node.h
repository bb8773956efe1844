// The nodes of an index as the cursor and the structural check both read
// them; internal to the engine.
//
// An index is found through its header, the special record 0xFF010000 +
// index number (record type INDEXHEADER, 20 bytes):
//   0 u32 special id of the index   4 u32 root page
//   8 u32 first leaf page          12 u32 last leaf page   16 u32 reserved
//
// Every node is one page; the node uses the page's bytes up to its used
// length, which never exceeds the page size less 2 (the page checksum):
//   leaf:  0 u16 marker 0x7F20, 2 u16 used length (12 when empty),
//          4 u32 previous leaf (0 for the first), 8 u32 next leaf (0 for the
//          last), 12.. keys of the index's key length, strictly ascending.
//   inner: 0 u16 marker 0x7F30, 2 u16 used length (8 without entries),
//          4 u32 leftmost child, 8.. entries: inner key, u32 child page.
// Any marker other than 0x7F30 is a leaf. The subtree left of an entry
// holds keys ordering before its inner key, the entry's child those
// ordering the same or after it. All leaves lie at one depth, under at most
// ten inner levels.
#pragma once

#include <cstdint>

#include "engine/coding.h"
#include "engine/index.h"

namespace kv {

// Leaves carry the marker 0x7F20, but any marker other than the inner
// node's is taken for a leaf.
constexpr uint16_t INNER_MARKER = 0x7F30;
constexpr uint32_t LEAF_HEADER = 12;
constexpr uint32_t INNER_HEADER = 8;
constexpr uint32_t EMPTY_LEAF_LIMIT = 14;  // a leaf shorter than this holds no key
constexpr uint32_t MAX_INNER_LEVELS = 10;

// One node as read from its page, or from a cursor's copy of the page:
// valid until the next page read.
struct Node {
  Bytes bytes;  // the whole page
  bool inner = false;
  uint32_t used = 0;
  uint32_t link4 = 0;  // previous leaf, or leftmost child
  uint32_t link8 = 0;  // next leaf (leaves only)
};

// Everything an operation needs to know about the index, fixed at open.
struct IndexContext {
  const IndexDescriptor* descriptor = nullptr;
  IndexKeyRules rules{};  // the descriptor's, looked up once
  uint32_t usable_size = 0;  // page size less the checksum
  uint32_t page_count = 0;
  DataFile* file = nullptr;
  uint32_t header_id = 0;
  uint32_t root = 0;
  uint32_t first_leaf = 0;
};

// Reads a node through the page cache: -1 when its page cannot be read.
int readNode(const IndexContext& context, uint32_t page_number, Node& node);

inline uint32_t innerEntrySize(const IndexContext& context) { return context.descriptor->inner_key_length + 4; }

// What a cursor knows of its index.
const IndexContext& indexContext(const IndexCursor& cursor);

}  // namespace kv
