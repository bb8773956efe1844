// Memory from the heap, with one out-of-memory hook that hears about every
// failed allocation and the largest-block allocation of the signature scan.
#include <cstdint>
#include <limits>
#include <memory>
#include <new>

#include "platform/platform.h"
#include "platform/platform_internal.h"

namespace kv {
namespace {

// The out-of-memory hook is the process's, as the memory it watches: every
// allocation, from whatever caller, tells its failure to the one hook. Its
// reporting switch and the tests' allocation ceiling are kept with it.
constinit MemoryLayer memory_layer;

constexpr int OOM_CODE = 1;

void tellOutOfMemory(size_t size) {
  if (memory_layer.reporting && memory_layer.hook != nullptr) memory_layer.hook(OOM_CODE, &size);
}

// A block of `size` bytes, zeroed when asked; null when the heap has none.
Block allocate(size_t size, bool zeroed) {
  if (size > memory_layer.allocation_ceiling) return nullptr;
  try {
    return zeroed ? std::make_unique<uint8_t[]>(size) : std::make_unique_for_overwrite<uint8_t[]>(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

}  // namespace

MemoryLayer& memoryLayer() { return memory_layer; }

void setOutOfMemoryHook(OutOfMemoryHook hook, OutOfMemoryHook* previous) {
  if (previous != nullptr) *previous = memory_layer.hook;
  memory_layer.hook = hook;
}

void setOutOfMemoryReporting(bool on, bool* previous) {
  if (previous != nullptr) *previous = memory_layer.reporting;
  memory_layer.reporting = on;
}

Block memAlloc(size_t size) {
  Block block = allocate(size, false);
  if (!block) tellOutOfMemory(size);
  return block;
}

Block memAllocZeroed(size_t count, size_t size) {
  if (size != 0 && count > std::numeric_limits<size_t>::max() / size) {
    // The product does not fit: no heap can hold it.
    tellOutOfMemory(std::numeric_limits<size_t>::max());
    return nullptr;
  }
  Block block = allocate(count * size, true);
  if (!block) tellOutOfMemory(count * size);
  return block;
}

int allocLargest(size_t minimum, size_t maximum, size_t reserve, Block& block, size_t& size) {
  Block reserved;
  if (reserve > 0) {
    reserved = memAlloc(reserve);
    if (!reserved) return -1;
  }
  bool was_reporting = true;
  setOutOfMemoryReporting(false, &was_reporting);
  Block got;
  size_t tried = maximum;
  if (maximum >= minimum) {
    for (;;) {
      got = memAlloc(tried);
      if (got || tried < 1024) break;
      tried -= 1024;
      if (tried < minimum) break;
    }
  }
  setOutOfMemoryReporting(was_reporting, nullptr);
  reserved.reset();
  if (!got) return 1;
  block = std::move(got);
  size = tried;
  return 0;
}

}  // namespace kv
