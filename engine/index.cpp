// Index cursors: walks and searches of an index's B+-tree (index_node.h
// has the layout of its nodes).
//
// Page views from getPage are valid only until the next page read, so every
// operation finishes with one node before it reads another and copies what
// it keeps (keys, child lists). A cursor keeps its place as the key it
// holds; a step to the next key finds it in one of three ways, each giving
// the key a search from the root for the cursor's key would give:
//   - within the leaf the cursor stands in (stepsWithinLeaf), when the path
//     of the cursor's last search shows that a search for any key of that
//     leaf would end in the leaf: it steps on, and nextKeysInLeaf hands over
//     the rest of the leaf's keys at once;
//   - right after a seek that did not find its key, from where that seek's
//     search ended (the search it would make is the one just made);
//   - otherwise by a search from the root.
//
// Searches read their nodes through copies the cursor keeps of the last
// nodes it read (the descent path and the leaves about it), and search a
// node whose entries ascend by halving instead of entry by entry. This gives
// exactly the answers of reading every node through the page cache and
// scanning it from its first entry: this program never changes a data file,
// a node that was read once reads the same again, and in entries that ascend
// strictly the first one not ordering before a key is the same whichever
// way it is looked for. A node whose entries do not ascend is still scanned
// entry by entry, so a damaged index leads every search where it led it
// before. Reading an intact page again through the cache has no effect of
// its own; pages that cannot be read are never copied and are asked for each
// time, so the engine errors raised are the same.
//
// Two switches of the file's tuning, taken by a cursor when its index is
// opened, turn the shortcuts off for tests that compare the answers:
// index_shortcuts (off) turns off the node copies and the halving search,
// and with them every step that does not search from the root;
// index_leaf_steps (off) turns off only the steps that do not search
// (within a leaf, and after a seek).
//
// Damaged indexes are ordinary input: every node is validated before its
// entries are read, descents stop after ten inner levels, and a cursor that
// would not move forward fails, so no operation loops or leaves its page.
#include <algorithm>
#include <array>
#include <new>
#include <utility>

#include "engine/index_cursor.h"
#include "engine/index_node.h"

namespace kv {

namespace {

constexpr uint32_t INDEX_HEADER_SIZE = 20;

}  // namespace

void IndexCursorDeleter::operator()(IndexCursor* cursor) const { delete cursor; }

const IndexContext& indexContext(const IndexCursor& cursor) { return cursor.context; }

int readNode(const IndexContext& context, uint32_t page_number, Node& node) {
  PageRef page;
  if (getPage(*context.file, page_number, page) != 0) return -1;
  if (page.size() < size_t(context.usable_size) + 2) return -1;
  node.bytes = page;
  node.inner = u16(page, 0) == INNER_MARKER;
  node.used = u16(page, 2);
  node.link4 = u32(page, 4);
  node.link8 = node.inner ? 0 : u32(page, 8);
  return 0;
}

namespace {

using KeyOrder = int (*)(const uint8_t*, const uint8_t*);

// A node for a cursor's operation: the cursor's copy when it has one, else
// read through the page cache and copied. `copy` is the copy, or null when
// shortcuts are off. A node that cannot be read is not copied. `hint` is
// where to look first, and gets where the node was found.
int fetchNode(IndexCursor& cursor, uint32_t page_number, Node& node, NodeCopy*& copy, uint8_t& hint) {
  copy = nullptr;
  if (!cursor.shortcuts) return readNode(cursor.context, page_number, node);
  NodeCopies& memo = cursor.copies;
  size_t found = NODE_COPIES;
  if (page_number != 0) {
    if (hint < NODE_COPIES && memo.pages[hint] == page_number) {
      found = hint;
    } else {
      for (size_t i = 0; i < NODE_COPIES; ++i) {
        if (memo.pages[i] == page_number) {
          found = i;
          break;
        }
      }
    }
  }
  if (found == NODE_COPIES) {
    Node read;
    if (readNode(cursor.context, page_number, read) != 0) return -1;
    found = size_t(std::min_element(memo.last_use.begin(), memo.last_use.end()) - memo.last_use.begin());
    NodeCopy& c = memo.copies[found];
    memo.pages[found] = 0;
    try {
      c.bytes.assign(read.bytes.begin(), read.bytes.end());
    } catch (const std::bad_alloc&) {
      // No room for a copy: the node is used as read, as without shortcuts.
      node = read;
      return 0;
    }
    c.node = read;
    c.node.bytes = Bytes(c.bytes.data(), c.bytes.size());
    c.ascending = -1;
    c.last_answer = 0;
    memo.pages[found] = page_number;
  }
  memo.last_use[found] = ++memo.clock;
  hint = uint8_t(found);
  copy = &memo.copies[found];
  node = copy->node;
  return 0;
}

// Whether a node's entries can be read: its used length lies between its
// header and the usable size and covers whole entries. A leaf whose used
// length leaves no room for the smallest key (12 or 13) is empty.
bool leafUsable(const IndexContext& context, const Node& node) {
  if (node.used < LEAF_HEADER || node.used > context.usable_size) return false;
  if (node.used < EMPTY_LEAF_LIMIT) return true;
  return (node.used - LEAF_HEADER) % context.descriptor->key_length == 0;
}

bool innerUsable(const IndexContext& context, const Node& node) {
  if (node.used < INNER_HEADER || node.used > context.usable_size) return false;
  return (node.used - INNER_HEADER) % innerEntrySize(context) == 0;
}

// Offset just past the last whole key of a usable leaf.
uint32_t leafEnd(const IndexContext& context, const Node& node) {
  uint32_t key_length = context.descriptor->key_length;
  return LEAF_HEADER + (node.used - LEAF_HEADER) / key_length * key_length;
}

// Whether the entries of a node from `first` to `end`, `step` bytes each,
// ascend strictly under `order_of`; worked out once for each copy. A node
// is a leaf or an inner node by its bytes, so a copy is always asked with
// the same entries and order.
bool ascends(NodeCopy* copy, uint32_t first, uint32_t end, uint32_t step, KeyOrder order_of) {
  if (copy == nullptr) return false;
  if (copy->ascending < 0) {
    const uint8_t* bytes = copy->node.bytes.data();
    bool ascending = true;
    for (uint32_t offset = first + step; offset < end && ascending; offset += step)
      ascending = order_of(bytes + offset - step, bytes + offset) < 0;
    copy->ascending = ascending ? 1 : 0;
  }
  return copy->ascending == 1;
}

// The offset of the first entry from `first` to `end` (whole entries of
// `step` bytes) that does not order before `key`, or `end` when there is
// none; `order` gets that entry's order against `key` (-1 when none).
// Entries that ascend strictly are searched by halving, which finds the
// same entry as the scan from the first; the entry found last time in the
// node and the one after it are tried first, as a walk in key order asks
// for them.
uint32_t firstNotBefore(const Node& node, NodeCopy* copy, uint32_t first, uint32_t end, uint32_t step,
                        KeyOrder order_of, const uint8_t* key, int& order) {
  const uint8_t* bytes = node.bytes.data();
  order = -1;
  if (ascends(copy, first, end, step, order_of)) {
    // In ascending entries "orders before the key" holds for a first run of
    // entries and for none after it: the answer is where the run ends. It
    // lies in [low, high], high = count meaning no entry.
    const uint32_t count = (end - first) / step;
    auto entry = [&](uint32_t index) { return bytes + first + index * step; };
    uint32_t low = 0, high = count;
    const uint32_t hint = std::min(copy->last_answer, count);
    if (hint > 0 && order_of(entry(hint - 1), key) >= 0) {
      high = hint - 1;
    } else {
      low = hint;
      for (uint32_t tries = 0; tries < 2 && low < high; ++tries) {
        int o = order_of(entry(low), key);
        if (o >= 0) {
          high = low;
          order = o;
          break;
        }
        ++low;
      }
    }
    while (low < high) {
      uint32_t middle = low + (high - low) / 2;
      if (order_of(entry(middle), key) < 0) {
        low = middle + 1;
      } else {
        high = middle;
      }
    }
    copy->last_answer = low;
    if (low < count && order < 0) order = order_of(entry(low), key);
    return first + low * step;
  }
  uint32_t offset = first;
  while (offset < end) {
    order = order_of(bytes + offset, key);
    if (order >= 0) break;
    offset += step;
  }
  return offset;
}

void takeEntry(const IndexContext& context, const Node& node, uint32_t offset, SearchPosition& position) {
  const uint8_t* key = node.bytes.data() + offset;
  position.entry.assign(key, key + context.descriptor->key_length);
  position.has_entry = true;
}

// Searches the tree for `key`: 0 found (position on it), 1 not found
// (position on the first key ordering after it, or past the leaf's last
// key), -1 a page could not be read or the tree is faulty.
int searchKey(IndexCursor& cursor, const uint8_t* key, SearchPosition& position) {
  const IndexContext& context = cursor.context;
  const IndexDescriptor& d = *context.descriptor;
  bool have_inner_key = false;
  uint32_t page = context.root;
  uint32_t inner_levels = 0;
  Node node;
  NodeCopy* copy = nullptr;
  SearchPath& path = cursor.path;
  path.valid = false;
  path.cover_known = false;
  bool recordable = cursor.leaf_steps;
  for (;;) {
    if (fetchNode(cursor, page, node, copy, cursor.copies.at_depth[inner_levels]) != 0) return -1;
    if (!node.inner) break;
    if (++inner_levels > MAX_INNER_LEVELS) return -1;
    if (!innerUsable(context, node)) return -1;
    if (!have_inner_key) {
      context.rules.make_inner_key(key, cursor.inner_key.data());
      have_inner_key = true;
    }
    int order = -1;
    uint32_t offset = firstNotBefore(node, copy, INNER_HEADER, node.used, innerEntrySize(context),
                                     context.rules.inner_key_order, cursor.inner_key.data(), order);
    // An equal inner key leads to the entry's child; otherwise the child
    // stored just before the entry (the leftmost child at offset 4).
    const uint32_t step = innerEntrySize(context);
    const bool equal = offset < node.used && order == 0;
    const uint32_t child_at = equal ? offset + d.inner_key_length : offset - 4;
    page = u32At(node.bytes.data() + child_at);
    if (recordable) {
      if (copy != nullptr && copy->ascending == 1) {
        // The keys either side of the entry followed: the keys at `offset`
        // and the one after it when equal, else the one before and `offset`.
        PathLevel& level = path.level[inner_levels - 1];
        const uint8_t* bytes = node.bytes.data();
        const uint32_t low = equal ? offset : offset - step;  // valid when has_low
        const uint32_t high = equal ? offset + step : offset;
        level.has_low = equal || offset > INNER_HEADER;
        if (level.has_low) level.low.assign(bytes + low, bytes + low + d.inner_key_length);
        level.has_high = high < node.used;
        if (level.has_high) level.high.assign(bytes + high, bytes + high + d.inner_key_length);
      } else {
        recordable = false;
      }
    }
  }
  cursor.copies.leaf = cursor.copies.at_depth[inner_levels];
  if (!leafUsable(context, node)) return -1;
  uint32_t end = leafEnd(context, node);
  int order = -1;
  uint32_t offset = firstNotBefore(node, copy, LEAF_HEADER, end, d.key_length, context.rules.key_order, key, order);
  if (recordable && copy != nullptr && copy->ascending == 1) {
    path.valid = true;
    path.leaf = page;
    path.levels = inner_levels;
  }
  position.leaf = page;
  position.offset = offset;
  position.has_entry = false;
  if (offset < end) takeEntry(context, node, offset, position);
  return position.has_entry && order == 0 ? 0 : 1;
}

// Moves to the entry after `position`: the next key of its leaf, else the
// first key of the next leaf. 1 at the end of the last leaf; -1 when a page
// cannot be read, the chain leads to an inner node or to an empty leaf.
int stepNext(IndexCursor& cursor, SearchPosition& position) {
  const IndexContext& context = cursor.context;
  uint32_t key_length = context.descriptor->key_length;
  Node node;
  NodeCopy* copy = nullptr;
  if (fetchNode(cursor, position.leaf, node, copy, cursor.copies.leaf) != 0) return -1;
  if (node.inner || !leafUsable(context, node)) return -1;
  uint32_t end = leafEnd(context, node);
  if (position.offset < end && end - position.offset >= 2 * key_length) {
    position.offset += key_length;
    takeEntry(context, node, position.offset, position);
    return 0;
  }
  if (node.link8 == 0) return 1;
  uint32_t next = node.link8;
  if (fetchNode(cursor, next, node, copy, cursor.copies.next_leaf) != 0) return -1;
  if (node.inner || !leafUsable(context, node)) return -1;
  // Only the root may be empty: an empty leaf on the chain is a fault.
  if (leafEnd(context, node) == LEAF_HEADER) return -1;
  position.leaf = next;
  position.offset = LEAF_HEADER;
  takeEntry(context, node, LEAF_HEADER, position);
  return 0;
}

void positionCursor(IndexCursor& cursor, const SearchPosition& position) {
  cursor.sought = false;
  cursor.positioned = true;
  cursor.leaf_page = position.leaf;
  cursor.entry_offset = position.offset;
  cursor.current_key_length = cursor.key_length;
  std::copy(position.entry.begin(), position.entry.end(), cursor.key.begin());
}

// Whether the recorded path leads a search for `key` to its leaf: at
// every inner level the key's inner key lies between the keys either side
// of the entry followed (not before the one before it, with `low`; before
// the one after it, with `high`).
bool pathLeadsTo(IndexCursor& cursor, const uint8_t* key, bool low, bool high) {
  const SearchPath& path = cursor.path;
  const IndexContext& context = cursor.context;
  if (path.levels > 0) context.rules.make_inner_key(key, cursor.inner_key.data());
  const uint8_t* inner_key = cursor.inner_key.data();
  for (uint32_t i = 0; i < path.levels; ++i) {
    const PathLevel& level = path.level[i];
    if (low && level.has_low && context.rules.inner_key_order(level.low.data(), inner_key) > 0) return false;
    if (high && level.has_high && context.rules.inner_key_order(level.high.data(), inner_key) <= 0) return false;
  }
  return true;
}

// Whether a search for the cursor's key would end where the cursor stands:
// its leaf is the one the recorded path leads to, and the path leads a
// search for the key there.
bool searchEndsHere(IndexCursor& cursor) {
  const SearchPath& path = cursor.path;
  if (!path.valid || cursor.leaf_page == 0 || path.leaf != cursor.leaf_page) return false;
  return pathLeadsTo(cursor, cursor.key.data(), true, true);
}

// How many of the entries after the cursor's in its leaf nextKey steps to
// one by one without searching for the cursor's key (0 when it would
// search): where a search is known to end in that leaf for this key and
// every key after it there. That holds when the search for a key of the
// leaf ended in it (the recorded path's leaf), its entries ascend strictly,
// and, inner keys ordering as their keys do, the path leads the cursor's
// key and the leaf's last key both there, so every key between them as
// well. Each step is then the one stepNext takes after such a search, and
// the key it lands on orders after the cursor's. Once it holds at an entry
// it holds at every later entry of the leaf: nothing it rests on changes as
// the cursor steps along the leaf.
uint32_t stepsWithinLeaf(IndexCursor& cursor) {
  const IndexContext& context = cursor.context;
  const IndexDescriptor& d = *context.descriptor;
  SearchPath& path = cursor.path;
  if (!cursor.leaf_steps || !cursor.positioned) return 0;
  if (!d.inner_keys_follow_keys || !path.valid || cursor.leaf_page == 0 || path.leaf != cursor.leaf_page) return 0;
  NodeCopies& memo = cursor.copies;
  const uint8_t at = memo.leaf;
  if (at >= NODE_COPIES || memo.pages[at] != cursor.leaf_page) return 0;
  NodeCopy& copy = memo.copies[at];
  const Node& node = copy.node;
  if (copy.ascending != 1 || node.inner || !leafUsable(context, node)) return 0;
  const uint32_t end = leafEnd(context, node);
  const uint32_t key_length = d.key_length;
  const uint32_t offset = cursor.entry_offset;
  if (offset >= end || end - offset < 2 * key_length) return 0;
  if (!path.cover_known || offset < path.covered_from) {
    path.covers = pathLeadsTo(cursor, cursor.key.data(), true, true) &&
                  pathLeadsTo(cursor, node.bytes.data() + end - key_length, false, true);
    path.cover_known = true;
    path.covered_from = offset;
  }
  if (!path.covers) return 0;
  return (end - offset) / key_length - 1;
}

// Takes `steps` of the steps stepsWithinLeaf counted (1 or more), as that
// many calls of nextKey take them one after another.
void stepWithinLeaf(IndexCursor& cursor, uint32_t steps) {
  const IndexContext& context = cursor.context;
  NodeCopies& memo = cursor.copies;
  memo.clock += steps;
  memo.last_use[memo.leaf] = memo.clock;
  SearchPosition& position = cursor.position;
  position.leaf = cursor.leaf_page;
  position.offset = cursor.entry_offset + steps * context.descriptor->key_length;
  takeEntry(context, memo.copies[memo.leaf].node, position.offset, position);
  positionCursor(cursor, position);
}

}  // namespace

int openIndex(DataFile& file, const IndexDescriptor& descriptor, IndexCursorPtr& out) {
  out.reset();
  if (descriptor.key_length == 0 || descriptor.inner_key_length == 0 ||
      descriptor.key_buffer_length < descriptor.key_length)
    return -1;
  uint32_t header_id = specialIndexHeader(descriptor.index_number);
  uint8_t header[INDEX_HEADER_SIZE] = {};
  uint32_t size = 0;
  if (readSpecialRecord(file, header_id, header, sizeof header, &size) != 0) return -1;
  if (size < INDEX_HEADER_SIZE) return -1;
  uint32_t page_size = 0, page_count = 0;
  if (getFileInfo(file, &page_size, &page_count) != 0 || page_size < 2) return -1;
  try {
    IndexCursorPtr cursor(std::make_unique<IndexCursor>().release());
    IndexContext& context = cursor->context;
    context.descriptor = &descriptor;
    context.rules = indexKeyRules(descriptor.keys);
    context.usable_size = page_size - 2;
    context.page_count = page_count;
    context.file = &file;
    context.header_id = header_id;
    context.root = u32At(header + 4);
    context.first_leaf = u32At(header + 8);
    cursor->header_id = header_id;
    cursor->key_length = descriptor.key_length;
    cursor->file = &file;
    cursor->shortcuts = file.tuning.index_shortcuts;
    cursor->leaf_steps = file.tuning.index_shortcuts && file.tuning.index_leaf_steps;
    cursor->key.assign(descriptor.key_buffer_length, 0);
    cursor->position.entry.reserve(descriptor.key_length);
    cursor->inner_key.assign(descriptor.inner_key_length, 0);
    out = std::move(cursor);
  } catch (const std::bad_alloc&) {
    return -1;
  }
  return 0;
}

void closeIndex(IndexCursorPtr& cursor) { cursor.reset(); }

int firstKey(IndexCursor& cursor) {
  const IndexContext& context = cursor.context;
  cursor.sought = false;
  Node node;
  NodeCopy* copy = nullptr;
  if (fetchNode(cursor, context.first_leaf, node, copy, cursor.copies.next_leaf) != 0) return -1;
  if (node.inner || !leafUsable(context, node)) return -1;
  if (leafEnd(context, node) == LEAF_HEADER) return 1;
  SearchPosition& position = cursor.position;
  position.leaf = context.first_leaf;
  position.offset = LEAF_HEADER;
  takeEntry(context, node, LEAF_HEADER, position);
  positionCursor(cursor, position);
  return 0;
}

int seekKey(IndexCursor& cursor, const uint8_t* key) {
  SearchPosition& position = cursor.position;
  cursor.sought = false;
  int status = searchKey(cursor, key, position);
  if (status < 0) return -1;
  if (status == 0) {
    positionCursor(cursor, position);
    return 0;
  }
  // Not found: hold the search key, so that nextKey lands on the first key
  // ordering after it, with no current entry to read.
  cursor.positioned = true;
  cursor.leaf_page = 0;
  cursor.entry_offset = 0;
  cursor.current_key_length = cursor.key_length;
  std::copy(key, key + cursor.key_length, cursor.key.begin());
  cursor.sought = true;
  return 1;
}

int nextKey(IndexCursor& cursor) {
  if (!cursor.positioned) return 1;
  const IndexContext& context = cursor.context;
  SearchPosition& position = cursor.position;
  int status = 0;
  if (stepsWithinLeaf(cursor) > 0) {
    stepWithinLeaf(cursor, 1);
    return 0;
  }
  const bool sought = std::exchange(cursor.sought, false);
  if (cursor.leaf_steps && sought) {
    // The search for the key was made by the seek that left the cursor
    // here: it would end where that one did.
    status = 1;
  } else if (cursor.leaf_steps && searchEndsHere(cursor)) {
    // Where the search would end: on the key itself.
    position.leaf = cursor.leaf_page;
    position.offset = cursor.entry_offset;
    position.entry.assign(cursor.key.begin(), cursor.key.begin() + cursor.key_length);
    position.has_entry = true;
  } else {
    status = searchKey(cursor, cursor.key.data(), position);
  }
  if (status < 0) return -1;
  if (status == 0 || !position.has_entry) {
    status = stepNext(cursor, position);
    if (status != 0) return status;
  }
  // Keys ascend strictly along the index; a step that does not move forward
  // means a leaf chain that loops back or keys out of order.
  if (context.rules.key_order(position.entry.data(), cursor.key.data()) <= 0) return -1;
  positionCursor(cursor, position);
  return 0;
}

int nextKeysInLeaf(IndexCursor& cursor, std::span<const uint8_t>& keys) {
  keys = {};
  const uint32_t steps = stepsWithinLeaf(cursor);
  if (steps == 0) return 1;
  const uint32_t key_length = cursor.context.descriptor->key_length;
  const uint8_t* first = cursor.copies.copies[cursor.copies.leaf].node.bytes.data() + cursor.entry_offset + key_length;
  stepWithinLeaf(cursor, steps);
  keys = std::span<const uint8_t>(first, size_t(steps) * key_length);
  return 0;
}

int readKey(IndexCursor& cursor, uint8_t* buffer, uint32_t length) {
  if (!cursor.positioned || cursor.leaf_page == 0) return 1;
  uint32_t count = std::min(length, cursor.current_key_length);
  std::copy(cursor.key.begin(), cursor.key.begin() + count, buffer);
  return 0;
}

}  // namespace kv
