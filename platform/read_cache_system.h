// Inside the platform layer only: the few services the block read cache
// (read_cache.cpp, the same on every system) needs from each system's
// files.cpp.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/platform.h"
#include "platform/read_cache.h"

namespace kv::platform_detail {

// Memory to read into.
struct ReadPart {
  uint8_t* bytes = nullptr;
  size_t size = 0;
};
// The most parts one read takes.
constexpr size_t MAX_READ_PARTS = 16;

// Reads into `parts` in turn from `offset` of the file, stopping short only
// at the end of the file; `got` is the bytes read. False with the system's
// error on a failure. The parts may be changed by the read.
bool readParts(PlatformFile& file, ReadPart* parts, size_t count, uint64_t offset, size_t& got,
               uint32_t& error);

// False when the system has no memory for it.
bool mapCacheMemory(size_t size, CacheMapping& out);
void unmapCacheMemory(const CacheMapping& mapping);

// False when the system cannot tell.
bool fileVersion(const PlatformFile& file, FileVersion& out);

}  // namespace kv::platform_detail
