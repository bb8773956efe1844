// Inside the platform layer only: the block read cache of files opened for
// reading only (read_cache.cpp, the same on every system), and the few
// services it needs from each system's files.cpp.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/platform.h"

namespace kv::platform_detail {

// ---------------------------------------------------------------------------
// Supplied by each system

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

// The cache's memory, had from the system at once: `bytes` is `size` bytes,
// readable and writable, inside what `base` and `length` give back.
struct CacheMapping {
  void* base = nullptr;
  size_t length = 0;
  uint8_t* bytes = nullptr;
};
// False when the system has no memory for it.
bool mapCacheMemory(size_t size, CacheMapping& out);
void unmapCacheMemory(const CacheMapping& mapping);

// Which file an open file is and how it stood when asked: two opens of the
// same file give equal versions while the file is unchanged; a write to it
// in between changes its size or a time of change.
struct FileVersion {
  FileIdentity identity;
  uint64_t size = 0;
  int64_t modified_s = 0, modified_ns = 0, changed_s = 0, changed_ns = 0;
  bool operator==(const FileVersion&) const = default;
};
// False when the system cannot tell.
bool fileVersion(const PlatformFile& file, FileVersion& out);

// ---------------------------------------------------------------------------
// The cache (readAtView, readAt and inPlaceReadSize are its too)

// The number under which a file just opened for reading only is read
// through the cache (never 0): that of an earlier open of the same file
// when it is unchanged since, so that its blocks are read once.
uint64_t readCacheId(const PlatformFile& file);

}  // namespace kv::platform_detail
