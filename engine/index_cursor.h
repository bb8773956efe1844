// The state of an index cursor: its place, its working space, and the
// copies it keeps of the nodes it read last with the path of its last
// search (index.cpp says how they are used).
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "engine/index_node.h"

namespace kv {

// Node copies a cursor keeps: room for the longest descent path allowed
// (ten inner nodes and a leaf) and the next leaf, with a few to spare.
constexpr size_t NODE_COPIES = 16;

// A cursor's copy of a node that read without fault.
struct NodeCopy {
  std::vector<uint8_t> bytes;
  Node node;              // its fields, viewing `bytes`
  int8_t ascending = -1;  // entries strictly ascending: -1 not yet known, 0 no, 1 yes
  uint32_t last_answer = 0;  // entry index the last search of ascending entries found
};

// The node copies of a cursor, found by page number. The page numbers and
// use marks are kept apart from the copies so that a look-up reads little;
// a descent starts its look-up at the copy it used at the same depth last
// time, which is nearly always the right one.
struct NodeCopies {
  std::array<NodeCopy, NODE_COPIES> copies;
  std::array<uint32_t, NODE_COPIES> pages{};  // 0: holds no node
  std::array<uint64_t, NODE_COPIES> last_use{};
  std::array<uint8_t, MAX_INNER_LEVELS + 1> at_depth{};  // copy used at each depth of a descent
  uint8_t leaf = 0;       // copy of the leaf a search ended in
  uint8_t next_leaf = 0;  // copy of the leaf a step moved on to
  uint64_t clock = 0;
};

// The path the last search of a cursor took down to its leaf, recorded only
// when every node on it was a copy whose entries ascend strictly. For each
// inner level: the inner keys just before and just after the entry
// followed (absent at either end of the node).
struct PathLevel {
  bool has_low = false;
  bool has_high = false;
  std::vector<uint8_t> low;
  std::vector<uint8_t> high;
};
struct SearchPath {
  bool valid = false;
  uint32_t leaf = 0;
  uint32_t levels = 0;
  std::array<PathLevel, MAX_INNER_LEVELS> level;
  // Whether a search for any key of the leaf from the entry at
  // `covered_from` on is known to end in the leaf (worked out once for
  // the path, when a cursor first steps on from a key of the leaf).
  bool cover_known = false;
  bool covers = false;
  uint32_t covered_from = 0;
};

// A place in a leaf. `entry` holds a copy of the key there, if any.
struct SearchPosition {
  uint32_t leaf = 0;
  uint32_t offset = 0;
  bool has_entry = false;
  std::vector<uint8_t> entry;
};

struct IndexCursor {
  IndexContext context;
  uint32_t header_id = 0;
  uint32_t key_length = 0;
  DataFile* file = nullptr;
  // From the file's tuning when the index was opened: node copies and
  // halving searches (index_shortcuts); steps without a search (both
  // index_shortcuts and index_leaf_steps).
  bool shortcuts = true;
  bool leaf_steps = true;
  bool positioned = false;
  uint32_t leaf_page = 0;  // 0 when positioned only by a failed seek
  uint32_t entry_offset = 0;
  uint32_t current_key_length = 0;
  std::vector<uint8_t> key;
  // Working space of the operations, kept so that a step allocates nothing.
  SearchPosition position;
  // `position` holds where the search for `key` ended, made by a seek that
  // did not find it and untouched since.
  bool sought = false;
  std::vector<uint8_t> inner_key;
  NodeCopies copies;
  SearchPath path;
};

}  // namespace kv
