// Indexes: B+-trees of fixed-length keys whose nodes are whole pages of a
// data file, found through their index header special records. Cursors
// walk and search them; checkIndex tests their structure.
//
// Results: 0 success; 1 not found, end or empty; -1 a page could not be
// read, a structure is faulty, or a limit was reached.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "engine/engine.h"

namespace kv {

// How an index's keys order, and how an inner key is made from a key. Each
// order is a consistent ordering: it answers the opposite sign with its
// arguments swapped, and a key before a second and the second before a
// third puts the first before the third.
using IndexKeyOrder = int (*)(const uint8_t* a, const uint8_t* b);
using IndexInnerKeyMaker = uint32_t (*)(const uint8_t* key, uint8_t* out);
struct IndexKeyRules {
  IndexKeyOrder key_order;
  IndexKeyOrder inner_key_order;
  IndexInnerKeyMaker make_inner_key;
};

// The key layouts of the payroll year file's indexes.
enum class IndexKeys : uint32_t { EMPLOYEE_CODE = 1, EMPLOYEE_ID = 2, PAY_DETAILS = 3 };
IndexKeyRules indexKeyRules(IndexKeys keys);

// What differs between one index and another: plain values, so that the
// descriptors are constants in read-only data; the key rules are looked up
// from `keys` when an index is opened or checked.
struct IndexDescriptor {
  IndexKeys keys;
  uint32_t index_number;
  uint32_t key_length;
  uint32_t inner_key_length;
  uint32_t key_buffer_length;
  // Inner keys order as their keys do: of two keys, the one that orders
  // before the other never has an inner key that orders after the other's.
  // Cursors then step along a leaf without searching for each key.
  bool inner_keys_follow_keys = false;
};

// The payroll year file's three indexes.
extern const IndexDescriptor EMPLOYEE_CODE_INDEX;  // "employee code", 1
extern const IndexDescriptor EMPLOYEE_ID_INDEX;    // "employee ID", 2
extern const IndexDescriptor PAY_DETAILS_INDEX;    // "pay details", 3

struct IndexCursor;  // defined by the index layer
struct IndexCursorDeleter {
  void operator()(IndexCursor* cursor) const;
};
using IndexCursorPtr = std::unique_ptr<IndexCursor, IndexCursorDeleter>;

int openIndex(DataFile& file, const IndexDescriptor& descriptor, IndexCursorPtr& out);
void closeIndex(IndexCursorPtr& cursor);
int firstKey(IndexCursor& cursor);
int seekKey(IndexCursor& cursor, const uint8_t* key);
int nextKey(IndexCursor& cursor);
int readKey(IndexCursor& cursor, uint8_t* buffer, uint32_t length);
// The keys after the cursor's that nextKey steps to along the cursor's leaf
// without a search, in order, key_length bytes each; the cursor is moved
// onto the last of them, as that many calls of nextKey would move it, and
// `keys` stays valid until the cursor is next used. 0 with at least one
// key; 1 with none (nextKey then takes the next step as it always does).
int nextKeysInLeaf(IndexCursor& cursor, std::span<const uint8_t>& keys);
// 0 sound; 1 empty; -1 faulty or unreadable. Bounded by the file's size.
int checkIndex(IndexCursor& cursor);
// The same check, telling `observer` (when given) each fault found: its
// number (1 to 7, 9, 10), the page and the entry offset in that page.
using IndexFaultObserver = void (*)(int fault, uint32_t page, uint32_t offset, void* context);
int checkIndex(IndexCursor& cursor, IndexFaultObserver observer, void* context);

}  // namespace kv
