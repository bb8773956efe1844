// Switches of the engine for tests only: the program never calls them.
#pragma once

#include <cstdint>

namespace kv {

// Sets the number of page cache buffers (5 to 31, else 10).
int setupPageCache(uint32_t count);

// nextRecord takes its walk up where it stopped, and reads the record it
// just gave out without searching its page, while the page is certainly
// unchanged; on by default. Off, every call finds its place again from the
// record id. The answers are the same either way.
void setRecordWalkResume(bool on);

// recordExists answers from the slot ids a record walk met in a page it
// went through whole; on by default. Off, every answer reads the page. The
// answers and engine errors are the same either way.
void setRecordExistsFromWalk(bool on);

// A page read again from the same bytes of the platform's read cache as a
// read before whose CRC was good is not checked again; on by default. Off,
// every page read makes its CRC. The pages and engine errors are the same
// either way.
void setGoodPageMemo(bool on);

// Cursors keep copies of the nodes they read last and search ascending
// entries by halving; on by default. Off, every operation reads each node
// through the page cache and scans it from its first entry. The answers are
// the same either way.
void setIndexShortcuts(bool on);

// nextKey steps on from where the cursor stands, without searching for its
// key from the root, when the path the cursor's last search took is sure to
// lead a search for that key to the same place; on by default (it needs
// the node copies of setIndexShortcuts). Off, every step searches. The
// answers are the same either way.
void setIndexLeafSteps(bool on);

}  // namespace kv
