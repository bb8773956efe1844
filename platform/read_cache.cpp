// Reads at an offset, through the block read cache for files opened for
// reading only: the same on every system, which supplies only the read of
// several blocks at once, the cache's memory and the version of an open file
// (read_cache_system.h).
#include "platform/read_cache.h"

#include <algorithm>
#include <array>

#include "platform/platform.h"
#include "platform/platform_internal.h"
#include "platform/read_cache_system.h"

namespace kv {

using platform_detail::failureWantsRepeat;
using platform_detail::pathArgs;
using platform_detail::ReadPart;

static_assert(ReadCache::RUN_BLOCKS <= platform_detail::MAX_READ_PARTS);

// The cache's workings, kept out of its header: a check reads each file
// several times over (pages, records, data, the indexes and the records they
// name), so a file that fits is read from the system once.
struct ReadCacheAccess {
  static constexpr size_t BLOCK_SIZE = ReadCache::BLOCK_SIZE;
  static constexpr size_t CACHE_SETS = ReadCache::CACHE_SETS;
  static constexpr size_t CACHE_WAYS = ReadCache::CACHE_WAYS;
  static constexpr size_t RUN_BLOCKS = ReadCache::RUN_BLOCKS;
  static constexpr size_t LARGEST_CACHED_READ = ReadCache::LARGEST_CACHED_READ;
  using BlockTag = ReadCache::BlockTag;

  // The memory is had from the system at once (in huge pages where the
  // system gives them): faulting it in a small page at a time as blocks are
  // first filled costs far more (inside a virtual machine most of all).
  static bool ready(ReadCache& cache) {
    if (cache.memory_.bytes != nullptr) return true;
    if (cache.unavailable_) return false;
    platform_detail::CacheMapping mapping;
    if (!platform_detail::mapCacheMemory(ReadCache::SIZE, mapping)) {
      cache.unavailable_ = true;
      return false;
    }
    cache.memory_ = mapping;
    return true;
  }
  static uint8_t* data(const ReadCache& cache, size_t slot) { return cache.memory_.bytes + slot * BLOCK_SIZE; }
  // Consecutive blocks of a file fall in consecutive sets.
  static size_t setOf(uint64_t file, uint64_t block) { return size_t((block + file * 13) % CACHE_SETS); }
  static int find(const ReadCache& cache, uint64_t file, uint64_t block) {
    const size_t first = setOf(file, block) * CACHE_WAYS;
    for (size_t slot = first; slot < first + CACHE_WAYS; ++slot) {
      if (cache.tags_[slot].file == file && cache.tags_[slot].block == block) return int(slot);
    }
    return -1;
  }
  static size_t victim(const ReadCache& cache, uint64_t file, uint64_t block) {
    const size_t first = setOf(file, block) * CACHE_WAYS;
    size_t oldest = first;
    for (size_t slot = first; slot < first + CACHE_WAYS; ++slot) {
      if (cache.tags_[slot].file == 0) return slot;
      if (cache.tags_[slot].used < cache.tags_[oldest].used) oldest = slot;
    }
    return oldest;
  }

  static bool fillBlocks(ReadCache& cache, PlatformFile& file, uint64_t first, uint32_t& error);
  static bool blockBytes(ReadCache& cache, PlatformFile& file, uint64_t block, size_t from, size_t wanted,
                         const uint8_t*& bytes, size_t& available, uint32_t& error, uint64_t* fill = nullptr);
  static bool readOnce(PlatformFile& file, uint8_t* buffer, uint32_t count, uint32_t offset, uint32_t& got,
                       const uint8_t*& data, uint32_t& error, uint64_t& fill);
  static bool inPlace(PlatformFile& file, uint32_t count, uint32_t offset, uint32_t& got, const uint8_t*& data,
                      uint64_t& fill);
  static uint32_t inPlaceReadSize(const PlatformFile& file) {
    const ReadCache* cache = file.read_cache;
    return cache != nullptr && cache->in_place_reads && !cache->unavailable_ ? uint32_t(LARGEST_CACHED_READ) : 0;
  }
};

namespace {

using Access = ReadCacheAccess;

// Asks the processor to fetch `n` bytes from `at` on, which it may still be
// doing when they are read. A file is mostly read in order, a read of the
// same size following on; between two such reads a check does much other
// work, so that without this each read waits for its bytes from memory.
void prefetchNext(const uint8_t* at, size_t n) {
#if defined(__GNUC__) || defined(__clang__)
  for (size_t k = 0; k < n; k += 64) __builtin_prefetch(at + k);
#else
  (void)at;
  (void)n;
#endif
}

// Reads up to `count` bytes at `offset`, stopping only at the end of the file.
bool readFull(PlatformFile& file, uint8_t* buffer, size_t count, uint64_t offset, size_t& got, uint32_t& error) {
  ReadPart part{buffer, count};
  return platform_detail::readParts(file, &part, 1, offset, got, error);
}

}  // namespace

ReadCache::~ReadCache() {
  if (memory_.bytes != nullptr) platform_detail::unmapCacheMemory(memory_);
}

uint64_t ReadCache::fileNumber(const PlatformFile& file) {
  platform_detail::FileVersion version;
  if (!platform_detail::fileVersion(file, version)) return next_file_++;
  for (const RecentFile& recent : recent_files_)
    if (recent.number != 0 && recent.file == version) return recent.number;
  const uint64_t number = next_file_++;
  recent_files_[recent_next_++ % recent_files_.size()] = {version, number};
  return number;
}

// Reads blocks of `file` from `first` on into the cache: RUN_BLOCKS of them
// when the read goes on where the file's last one ended, else one; never
// past a block already cached. Blocks past the file's end stay uncached.
bool ReadCacheAccess::fillBlocks(ReadCache& cache, PlatformFile& file, uint64_t first, uint32_t& error) {
  size_t count = 1;
  if (first == file.next_block) {
    while (count < RUN_BLOCKS && find(cache, file.cache_id, first + count) < 0) ++count;
  }
  std::array<size_t, RUN_BLOCKS> slots{};
  std::array<ReadPart, RUN_BLOCKS> blocks{};
  for (size_t k = 0; k < count; ++k) {
    const int cached = find(cache, file.cache_id, first + k);
    slots[k] = cached >= 0 ? size_t(cached) : victim(cache, file.cache_id, first + k);
    cache.tags_[slots[k]].file = 0;  // empty until read
    blocks[k] = {data(cache, slots[k]), BLOCK_SIZE};
  }
  size_t got = 0;
  ++file.system_reads;
  if (!platform_detail::readParts(file, blocks.data(), count, first * BLOCK_SIZE, got, error)) return false;
  for (size_t k = 0; k < count && got > k * BLOCK_SIZE; ++k) {
    cache.tags_[slots[k]] = {file.cache_id, first + k, uint32_t(std::min(BLOCK_SIZE, got - k * BLOCK_SIZE)), 0,
                             ++cache.fills_};
  }
  file.next_block = first + count;
  return true;
}

// The cached bytes of one block from `from` (an offset in the block) on,
// reading it when it is not cached or when the read wants bytes past the
// file's end as it was when the block was read (the file may have grown).
// `available` is 0 at or past the file's end.
bool ReadCacheAccess::blockBytes(ReadCache& cache, PlatformFile& file, uint64_t block, size_t from, size_t wanted,
                                 const uint8_t*& bytes, size_t& available, uint32_t& error, uint64_t* fill) {
  int slot = find(cache, file.cache_id, block);
  if (slot < 0 || (cache.tags_[size_t(slot)].len < BLOCK_SIZE && from + wanted > cache.tags_[size_t(slot)].len)) {
    if (!fillBlocks(cache, file, block, error)) return false;
    slot = find(cache, file.cache_id, block);
  }
  available = 0;
  if (slot < 0) return true;  // past the end of the file
  BlockTag& tag = cache.tags_[size_t(slot)];
  tag.used = ++cache.clock_;
  bytes = data(cache, size_t(slot)) + from;
  available = tag.len > from ? tag.len - from : 0;
  if (fill != nullptr) *fill = tag.fill;
  return true;
}

// One read: into `buffer`, or, for a file read through a block cache, from
// the cache, with `data` set to the bytes there (in `buffer` when the read
// spans two blocks) and `fill` to the number of the block's fill (0 when
// the bytes are in `buffer`).
bool ReadCacheAccess::readOnce(PlatformFile& file, uint8_t* buffer, uint32_t count, uint32_t offset, uint32_t& got,
                               const uint8_t*& data, uint32_t& error, uint64_t& fill) {
  size_t n = 0;
  data = buffer;
  fill = 0;
  ReadCache* cache = file.read_cache;
  if (cache == nullptr || count > LARGEST_CACHED_READ || !ready(*cache)) {
    ++file.system_reads;
    if (!readFull(file, buffer, count, offset, n, error)) return false;
    got = static_cast<uint32_t>(n);
    return true;
  }
  const uint64_t block = offset / BLOCK_SIZE;
  const size_t from = size_t(offset % BLOCK_SIZE);
  const size_t first_part = std::min<size_t>(count, BLOCK_SIZE - from);
  const uint8_t* bytes = nullptr;
  size_t available = 0;
  uint64_t block_fill = 0;
  if (!blockBytes(*cache, file, block, from, first_part, bytes, available, error, &block_fill)) return false;
  if (first_part == count || available < first_part) {
    got = static_cast<uint32_t>(std::min<size_t>(count, available));
    if (got > 0) {
      data = bytes;
      fill = block_fill;
    }
    return true;
  }
  // The read goes on into the next block: both parts are copied.
  copyBytes(buffer, bytes, first_part);
  const size_t second_part = count - first_part;
  if (!blockBytes(*cache, file, block + 1, 0, second_part, bytes, available, error)) return false;
  const size_t taken = std::min(second_part, available);
  copyBytes(buffer + first_part, bytes, taken);
  got = static_cast<uint32_t>(first_part + taken);
  return true;
}

// Most reads of a checked file are of bytes the cache holds, within one
// block: they are answered here, as readOnce would answer them.
inline bool ReadCacheAccess::inPlace(PlatformFile& file, uint32_t count, uint32_t offset, uint32_t& got,
                                     const uint8_t*& data, uint64_t& fill) {
  ReadCache* cache = file.read_cache;
  if (cache == nullptr || count - 1 >= LARGEST_CACHED_READ || cache->memory_.bytes == nullptr) return false;
  const size_t from = size_t(offset % BLOCK_SIZE);
  if (from + count > BLOCK_SIZE) return false;
  const int slot = find(*cache, file.cache_id, offset / BLOCK_SIZE);
  if (slot < 0) return false;
  BlockTag& tag = cache->tags_[size_t(slot)];
  if (tag.len < from + count) return false;
  tag.used = ++cache->clock_;
  data = ReadCacheAccess::data(*cache, size_t(slot)) + from;
  got = count;
  fill = tag.fill;
  prefetchNext(data + count, std::min<size_t>(count, tag.len - from - count));
  return true;
}

int readAtView(PlatformFile& file, uint8_t* buffer, uint32_t count, uint32_t offset, uint32_t& got,
               const uint8_t*& data, uint64_t* fill) {
  uint64_t unused_fill = 0;
  uint64_t& fill_out = fill != nullptr ? *fill : unused_fill;
  if (Access::inPlace(file, count, offset, got, data, fill_out)) return 0;
  got = 0;
  data = buffer;
  fill_out = 0;
  for (;;) {
    uint32_t error = 0;
    if (count == 0 || Access::readOnce(file, buffer, count, offset, got, data, error, fill_out)) return 0;
    if (!failureWantsRepeat(OP_READ_AT, pathArgs(file.path_name.c_str()), error)) return -1;
  }
}

uint32_t inPlaceReadSize(const PlatformFile& file) { return Access::inPlaceReadSize(file); }

int readAt(PlatformFile& file, void* buffer, uint32_t count, uint32_t offset, uint32_t& got) {
  uint8_t* to = static_cast<uint8_t*>(buffer);
  const uint8_t* data = to;
  const int rc = readAtView(file, to, count, offset, got, data);
  // `got` is at most `count`; the bound is given again so that the compiler,
  // seeing a caller's small buffer, knows no 16-byte piece is written there.
  if (rc == 0 && data != to) copyBytes(to, data, std::min(got, count));
  return rc;
}

}  // namespace kv
