// The block read cache: the files opened for reading only are read through
// one, so that a file that fits is read from the system once however many
// passes a check makes over it. Whoever opens the files owns the cache and
// hands it to openFile; it must outlive every file that reads through it.
// (The data file engine owns the run's: engine/engine_state.h.)
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "platform/platform.h"

namespace kv {

namespace platform_detail {

// The cache's memory, had from the system at once: `bytes` is `size` bytes,
// readable and writable, inside what `base` and `length` give back.
struct CacheMapping {
  void* base = nullptr;
  size_t length = 0;
  uint8_t* bytes = nullptr;
};

// Which file an open file is and how it stood when asked: two opens of the
// same file give equal versions while the file is unchanged; a write to it
// in between changes its size or a time of change.
struct FileVersion {
  FileIdentity identity;
  uint64_t size = 0;
  int64_t modified_s = 0, modified_ns = 0, changed_s = 0, changed_ns = 0;
  bool operator==(const FileVersion&) const = default;
};

}  // namespace platform_detail

// BLOCK_SIZE-byte blocks of the files, CACHE_SETS sets of CACHE_WAYS blocks,
// the block used least recently in a set replaced first. A read that goes on
// where the file's last system read ended fills RUN_BLOCKS blocks with one
// system call; a read elsewhere (a jump) fills one block, so that scattered
// reads do not each copy a long run. The cache takes CACHE_SETS * CACHE_WAYS
// * BLOCK_SIZE bytes (8 MiB) at its first read, whatever the number and size
// of the files; they go back with the cache.
class ReadCache {
 public:
  static constexpr size_t BLOCK_SIZE = 32 * 1024;
  static constexpr size_t CACHE_SETS = 64;
  static constexpr size_t CACHE_WAYS = 4;
  static constexpr size_t RUN_BLOCKS = 16;
  static constexpr size_t SIZE = CACHE_SETS * CACHE_WAYS * BLOCK_SIZE;
  // Reads of more than this go straight to the file: a caller reading in
  // large blocks of its own (the signature scan) gains nothing from the
  // cache and would only have its bytes copied twice.
  static constexpr size_t LARGEST_CACHED_READ = 8 * 1024;

  ReadCache() = default;
  ReadCache(const ReadCache&) = delete;
  ReadCache& operator=(const ReadCache&) = delete;
  ~ReadCache();

  // Whether inPlaceReadSize tells the size the cache hands over in place
  // (on by default); off, it answers 0 for the files read through this
  // cache, as for a file read directly, and their callers copy every read.
  bool in_place_reads = true;

  // The number under which `file`, just opened for reading only, is read
  // through this cache (never 0): that of an earlier open of the same file
  // when it is unchanged since, so that its blocks are read once.
  uint64_t fileNumber(const PlatformFile& file);

 private:
  friend struct ReadCacheAccess;

  struct BlockTag {
    uint64_t file = 0;  // the file's number in the cache; 0: the slot is empty
    uint64_t block = 0;
    uint32_t len = 0;  // bytes of the block the file had (fewer at its end)
    uint64_t used = 0;
    uint64_t fill = 0;  // the number of the read that filled the slot, never used twice
  };
  // A file opened for reading keeps the blocks read through an earlier open
  // of it (the signature scan's, then the engine's), when it is the same
  // file with the same size and times of change: it then gets that open's
  // number. A file written in between gets a new number, and the blocks of
  // the old one are never used again.
  struct RecentFile {
    platform_detail::FileVersion file;
    uint64_t number = 0;  // 0: unused
  };

  platform_detail::CacheMapping memory_;  // CACHE_SETS * CACHE_WAYS blocks, had at the first read
  bool unavailable_ = false;              // its memory could not be had: files are read directly
  std::array<BlockTag, CACHE_SETS * CACHE_WAYS> tags_{};
  uint64_t clock_ = 0;
  uint64_t fills_ = 0;
  uint64_t next_file_ = 1;
  std::array<RecentFile, 16> recent_files_{};
  size_t recent_next_ = 0;
};

}  // namespace kv
