// Reads at an offset, through the block read cache for files opened for
// reading only: the same on every system, which supplies only the read of
// several blocks at once, the cache's memory and the version of an open file
// (read_cache.h).
#include "platform/read_cache.h"

#include <algorithm>
#include <array>

#include "platform/platform.h"
#include "platform/platform_internal.h"
#include "platform/platform_testing.h"

namespace kv {
namespace {

using platform_detail::failureWantsRepeat;
using platform_detail::pathArgs;
using platform_detail::ReadPart;

// Files opened for reading only are read through one block cache of the
// process: BLOCK_SIZE-byte blocks of the files, CACHE_SETS sets of
// CACHE_WAYS blocks, the block used least recently in a set replaced first.
// A check reads each file several times over (pages, records, data, the
// indexes and the records they name), so a file that fits is read from the
// system once. A read that goes on where the file's last system read ended
// fills RUN_BLOCKS blocks with one system call; a read elsewhere (a jump)
// fills one block, so that scattered reads do not each copy a long run.
// The cache takes CACHE_SETS * CACHE_WAYS * BLOCK_SIZE bytes (8 MiB) at the
// first read, whatever the number and size of the files.
constexpr size_t BLOCK_SIZE = 32 * 1024;
constexpr size_t CACHE_SETS = 64;
constexpr size_t CACHE_WAYS = 4;
constexpr size_t RUN_BLOCKS = 16;
static_assert(RUN_BLOCKS <= platform_detail::MAX_READ_PARTS);
// Reads of more than this go straight to the file: a caller reading in
// large blocks of its own (the signature scan) gains nothing from the cache
// and would only have its bytes copied twice.
constexpr size_t LARGEST_CACHED_READ = 8 * 1024;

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

struct BlockTag {
  uint64_t file = 0;  // the file's cache number; 0: the slot is empty
  uint64_t block = 0;
  uint32_t len = 0;   // bytes of the block the file had (fewer at its end)
  uint64_t used = 0;
  uint64_t fill = 0;  // the number of the read that filled the slot, never used twice
};

// The cache's memory: had from the system at once (in huge pages where the
// system gives them). Faulting it in a small page at a time as blocks are
// first filled costs far more (inside a virtual machine most of all).
class CacheMemory {
 public:
  static constexpr size_t SIZE = CACHE_SETS * CACHE_WAYS * BLOCK_SIZE;

  CacheMemory() = default;
  CacheMemory(const CacheMemory&) = delete;
  CacheMemory& operator=(const CacheMemory&) = delete;
  ~CacheMemory() {
    if (mapping_.bytes != nullptr) platform_detail::unmapCacheMemory(mapping_);
  }

  bool map() {
    platform_detail::CacheMapping mapping;
    if (!platform_detail::mapCacheMemory(SIZE, mapping)) return false;
    mapping_ = mapping;
    return true;
  }
  uint8_t* get() const { return mapping_.bytes; }
  explicit operator bool() const { return mapping_.bytes != nullptr; }

 private:
  platform_detail::CacheMapping mapping_;
};

struct BlockCache {
  CacheMemory bytes;  // CACHE_SETS * CACHE_WAYS blocks
  std::array<BlockTag, CACHE_SETS * CACHE_WAYS> tags{};
  uint64_t clock = 0;
  uint64_t fills = 0;
  uint64_t next_file = 1;
  bool unavailable = false;  // its memory could not be had: files are read directly

  bool ready() {
    if (bytes) return true;
    if (unavailable) return false;
    if (!bytes.map()) unavailable = true;
    return !unavailable;
  }
  uint8_t* data(size_t slot) { return bytes.get() + slot * BLOCK_SIZE; }
  // Consecutive blocks of a file fall in consecutive sets.
  static size_t setOf(uint64_t file, uint64_t block) { return size_t((block + file * 13) % CACHE_SETS); }
  int find(uint64_t file, uint64_t block) const {
    const size_t first = setOf(file, block) * CACHE_WAYS;
    for (size_t slot = first; slot < first + CACHE_WAYS; ++slot) {
      if (tags[slot].file == file && tags[slot].block == block) return int(slot);
    }
    return -1;
  }
  size_t victim(uint64_t file, uint64_t block) const {
    const size_t first = setOf(file, block) * CACHE_WAYS;
    size_t oldest = first;
    for (size_t slot = first; slot < first + CACHE_WAYS; ++slot) {
      if (tags[slot].file == 0) return slot;
      if (tags[slot].used < tags[oldest].used) oldest = slot;
    }
    return oldest;
  }
};

BlockCache block_cache;

// A file opened for reading keeps the blocks read through an earlier open
// of it (the signature scan's, then the engine's), when it is the same file
// with the same size and times of change: it then gets that open's number
// in the cache. A file written in between gets a new number, and the blocks
// of the old one are never used again. (A checked file is not written while
// it is checked: its company is locked, and the cache already holds its
// blocks from one scan to the next.)
struct RecentFile {
  platform_detail::FileVersion file;
  uint64_t cache_id = 0;  // 0: unused
};
std::array<RecentFile, 16> recent_files{};
size_t recent_next = 0;

bool in_place_reads = true;  // inPlaceReadSize tells its size (tests turn it off)

// Reads blocks of `file` from `first` on into the cache: RUN_BLOCKS of them
// when the read goes on where the file's last one ended, else one; never
// past a block already cached. Blocks past the file's end stay uncached.
bool fillBlocks(PlatformFile& file, uint64_t first, uint32_t& error) {
  BlockCache& cache = block_cache;
  size_t count = 1;
  if (first == file.next_block) {
    while (count < RUN_BLOCKS && cache.find(file.cache_id, first + count) < 0) ++count;
  }
  std::array<size_t, RUN_BLOCKS> slots{};
  std::array<ReadPart, RUN_BLOCKS> blocks{};
  for (size_t k = 0; k < count; ++k) {
    const int cached = cache.find(file.cache_id, first + k);
    slots[k] = cached >= 0 ? size_t(cached) : cache.victim(file.cache_id, first + k);
    cache.tags[slots[k]].file = 0;  // empty until read
    blocks[k] = {cache.data(slots[k]), BLOCK_SIZE};
  }
  size_t got = 0;
  ++file.system_reads;
  if (!platform_detail::readParts(file, blocks.data(), count, first * BLOCK_SIZE, got, error)) return false;
  for (size_t k = 0; k < count && got > k * BLOCK_SIZE; ++k) {
    cache.tags[slots[k]] = {file.cache_id, first + k, uint32_t(std::min(BLOCK_SIZE, got - k * BLOCK_SIZE)), 0,
                            ++cache.fills};
  }
  file.next_block = first + count;
  return true;
}

// The cached bytes of one block from `from` (an offset in the block) on,
// reading it when it is not cached or when the read wants bytes past the
// file's end as it was when the block was read (the file may have grown).
// `available` is 0 at or past the file's end.
bool blockBytes(PlatformFile& file, uint64_t block, size_t from, size_t wanted, const uint8_t*& bytes,
                size_t& available, uint32_t& error, uint64_t* fill = nullptr) {
  BlockCache& cache = block_cache;
  int slot = cache.find(file.cache_id, block);
  if (slot < 0 || (cache.tags[size_t(slot)].len < BLOCK_SIZE && from + wanted > cache.tags[size_t(slot)].len)) {
    if (!fillBlocks(file, block, error)) return false;
    slot = cache.find(file.cache_id, block);
  }
  available = 0;
  if (slot < 0) return true;  // past the end of the file
  BlockTag& tag = cache.tags[size_t(slot)];
  tag.used = ++cache.clock;
  bytes = cache.data(size_t(slot)) + from;
  available = tag.len > from ? tag.len - from : 0;
  if (fill != nullptr) *fill = tag.fill;
  return true;
}

// One read: into `buffer`, or, for a file read through the block cache,
// from the cache, with `data` set to the bytes there (in `buffer` when the
// read spans two blocks) and `fill` to the number of the block's fill (0
// when the bytes are in `buffer`).
bool readOnce(PlatformFile& file, uint8_t* buffer, uint32_t count, uint32_t offset, uint32_t& got,
              const uint8_t*& data, uint32_t& error, uint64_t& fill) {
  size_t n = 0;
  data = buffer;
  fill = 0;
  if (file.cache_id == 0 || count > LARGEST_CACHED_READ || !block_cache.ready()) {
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
  if (!blockBytes(file, block, from, first_part, bytes, available, error, &block_fill)) return false;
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
  if (!blockBytes(file, block + 1, 0, second_part, bytes, available, error)) return false;
  const size_t taken = std::min(second_part, available);
  copyBytes(buffer + first_part, bytes, taken);
  got = static_cast<uint32_t>(first_part + taken);
  return true;
}

}  // namespace

uint64_t platform_detail::readCacheId(const PlatformFile& file) {
  FileVersion version;
  if (!fileVersion(file, version)) return block_cache.next_file++;
  for (const RecentFile& recent : recent_files)
    if (recent.cache_id != 0 && recent.file == version) return recent.cache_id;
  const uint64_t id = block_cache.next_file++;
  recent_files[recent_next++ % recent_files.size()] = {version, id};
  return id;
}

int readAtView(PlatformFile& file, uint8_t* buffer, uint32_t count, uint32_t offset, uint32_t& got,
               const uint8_t*& data, uint64_t* fill) {
  uint64_t unused_fill = 0;
  uint64_t& fill_out = fill != nullptr ? *fill : unused_fill;
  // Most reads of a checked file are of bytes the cache holds, within one
  // block: they are answered here, as readOnce would answer them.
  if (file.cache_id != 0 && count - 1 < LARGEST_CACHED_READ && block_cache.bytes) {
    const size_t from = size_t(offset % BLOCK_SIZE);
    if (from + count <= BLOCK_SIZE) {
      const int slot = block_cache.find(file.cache_id, offset / BLOCK_SIZE);
      if (slot >= 0 && block_cache.tags[size_t(slot)].len >= from + count) {
        BlockTag& tag = block_cache.tags[size_t(slot)];
        tag.used = ++block_cache.clock;
        data = block_cache.data(size_t(slot)) + from;
        got = count;
        fill_out = tag.fill;
        prefetchNext(data + count, std::min<size_t>(count, tag.len - from - count));
        return 0;
      }
    }
  }
  got = 0;
  data = buffer;
  fill_out = 0;
  for (;;) {
    uint32_t error = 0;
    if (count == 0 || readOnce(file, buffer, count, offset, got, data, error, fill_out)) return 0;
    if (!failureWantsRepeat(OP_READ_AT, pathArgs(file.path_name.c_str()), error)) return -1;
  }
}

uint32_t inPlaceReadSize(const PlatformFile& file) {
  return in_place_reads && file.cache_id != 0 && !block_cache.unavailable ? uint32_t(LARGEST_CACHED_READ) : 0;
}

void platform_detail::setInPlaceReads(bool on) { in_place_reads = on; }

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
