// Engine-internal declarations shared by the engine's own source files and
// its tests; not part of the engine's interface.
#pragma once

#include <cstdint>

#include "engine/engine.h"

namespace kv {

// Empties the page cache without writing anything back and sets it up again
// with its current number of buffers (used by error recovery). Every page
// reference handed out before is invalid afterwards.
void emptyPageCache(Engine& engine);

// Sets the number of page cache buffers (5 to 31, else 10): 0; 2 while a
// page is pinned; -1 when the memory cannot be had.
int setupPageCache(Engine& engine, uint32_t count);

// How many pages have been read from files into the cache since the start
// (cache misses): lets the tests and the benchmark see what was cached.
uint64_t pageReadsFromFile(const Engine& engine);

// Gives back every lock the engine holds, deleting their lock files.
void releaseHeldLocks(Engine& engine);

// A slot found in a page: its offset, length in units and id byte.
struct SlotInfo {
  uint32_t offset = 0;
  uint32_t units = 0;
  uint32_t id = 0;
};

}  // namespace kv
