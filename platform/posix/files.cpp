// File access on POSIX: open, create, read, write, position, flush, close,
// delete, file identity, file times and the error stream (questions about
// paths are in path_queries.cpp).
//
// Only regular files are ever opened: anything else is refused on sight,
// and the open itself never blocks (it is non-blocking, and what it opened is
// examined again and refused if it is not a regular file). Writable opens
// never go through a symbolic link, and a writable open that lets nobody
// else write (the lock files) holds an exclusive advisory lock for as long
// as the file stays open; a second holder is refused with EWOULDBLOCK,
// which is this system's sharing violation.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <memory>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "platform/platform.h"
#include "platform/platform_internal.h"
#include "platform/platform_testing.h"

namespace kv {
namespace {

using platform_detail::failureWantsRepeat;
using platform_detail::pathArgs;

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
// Reads of more than this go straight to the file: a caller reading in
// large blocks of its own (the signature scan) gains nothing from the cache
// and would only have its bytes copied twice.
constexpr size_t LARGEST_CACHED_READ = 8 * 1024;

constexpr uint32_t ACCESS_MASK = 0x03;
constexpr uint32_t SHARE_MASK = 0x70;

bool writableAccess(uint32_t mode) {
  uint32_t access = mode & ACCESS_MASK;
  return access == OPEN_WRITE || access == OPEN_READ_WRITE;
}

// A writer that lets no other writer in: the lock files.
bool takesLock(uint32_t mode) {
  uint32_t share = mode & SHARE_MASK;
  return writableAccess(mode) && (share == SHARE_NONE || share == SHARE_READ);
}

// Opens `path` if it is a regular file; -1 with `error` otherwise.
int openRegular(const char* path, uint32_t mode, uint32_t& error) {
  uint32_t access = mode & ACCESS_MASK;
  int flags = access == OPEN_WRITE ? O_WRONLY : access == OPEN_READ_WRITE ? O_RDWR : O_RDONLY;
  flags |= O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
  if (writableAccess(mode)) flags |= O_NOFOLLOW;
  // A device is not even opened (opening some has effects of its own); what
  // is examined here may still change before the open, so the open file is
  // examined again below.
  struct stat first {};
  int examined = writableAccess(mode) ? lstat(path, &first) : stat(path, &first);
  if (examined == 0 && !S_ISREG(first.st_mode)) {
    error = S_ISDIR(first.st_mode) ? EISDIR : S_ISLNK(first.st_mode) ? ELOOP : EINVAL;
    return -1;
  }
  int fd;
  do {
    fd = open(path, flags);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    error = static_cast<uint32_t>(errno);
    return -1;
  }
  struct stat st {};
  int refused = 0;
  if (fstat(fd, &st) != 0) {
    refused = errno;
  } else if (!S_ISREG(st.st_mode)) {
    refused = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
  } else if (int fl = fcntl(fd, F_GETFL); fl < 0 || fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) {
    refused = errno;
  } else if (takesLock(mode)) {
    while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
      if (errno == EINTR) continue;
      refused = errno == EAGAIN ? EWOULDBLOCK : errno;
      break;
    }
    // The lock is only worth something while the path still names the
    // locked file: a holder that gave its lock back has removed the file,
    // and a lock taken on the removed file would let two processes each
    // believe they hold the company. Such a lock counts as held elsewhere.
    struct stat now {};
    if (refused == 0 &&
        (lstat(path, &now) != 0 || now.st_ino != st.st_ino || now.st_dev != st.st_dev))
      refused = EWOULDBLOCK;
  }
  if (refused != 0) {
    close(fd);
    error = static_cast<uint32_t>(refused);
    return -1;
  }
  return fd;
}

// Copies `n` bytes in fixed blocks of 64, which the compiler makes vector
// moves of: left to itself it copies a page with a string move
// instruction, which is slow to start for copies this short.
void copyOut(uint8_t* to, const uint8_t* from, size_t n) {
  while (n >= 64) {
    std::memcpy(to, from, 64);
    to += 64;
    from += 64;
    n -= 64;
  }
  if (n > 0) std::memcpy(to, from, n);
}

// Reads into `parts` in turn from `offset`, with one system call where it
// can, stopping short only at the end of the file; `got` is the bytes read.
// `parts` is used up by the read.
bool preadParts(int fd, struct iovec* parts, size_t count, uint64_t offset, size_t& got, uint32_t& error) {
  got = 0;
  size_t first = 0;  // the first part not yet read whole
  while (first < count) {
    ssize_t r = preadv(fd, parts + first, int(count - first), static_cast<off_t>(offset + got));
    if (r < 0) {
      if (errno == EINTR) continue;
      error = static_cast<uint32_t>(errno);
      return false;
    }
    if (r == 0) break;
    got += static_cast<size_t>(r);
    for (size_t n = static_cast<size_t>(r); n > 0 && first < count;) {
      const size_t step = std::min(n, parts[first].iov_len);
      parts[first].iov_base = static_cast<uint8_t*>(parts[first].iov_base) + step;
      parts[first].iov_len -= step;
      n -= step;
      if (parts[first].iov_len == 0) ++first;
    }
  }
  return true;
}

// Reads up to `count` bytes at `offset`, stopping only at the end of the file.
bool preadFull(int fd, uint8_t* buffer, size_t count, uint64_t offset, size_t& got, uint32_t& error) {
  struct iovec part = {buffer, count};
  return preadParts(fd, &part, 1, offset, got, error);
}

struct BlockTag {
  uint64_t file = 0;  // the file's cache number; 0: the slot is empty
  uint64_t block = 0;
  uint32_t len = 0;   // bytes of the block the file had (fewer at its end)
  uint64_t used = 0;
  uint64_t fill = 0;  // the number of the read that filled the slot, never used twice
};

// The cache's memory: mapped at once, in huge pages where the system gives
// them. Faulting it in 4 KiB at a time as blocks are first filled costs far
// more (inside a virtual machine most of all).
class CacheMemory {
 public:
  static constexpr size_t SIZE = CACHE_SETS * CACHE_WAYS * BLOCK_SIZE;
  static constexpr size_t HUGE_PAGE = 2 * 1024 * 1024;

  bool map() {
    void* at = mmap(nullptr, SIZE + HUGE_PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (at == MAP_FAILED) return false;
    base_ = static_cast<uint8_t*>(at);
    const uintptr_t aligned = (reinterpret_cast<uintptr_t>(base_) + HUGE_PAGE - 1) & ~uintptr_t(HUGE_PAGE - 1);
    bytes_ = reinterpret_cast<uint8_t*>(aligned);
#ifdef MADV_HUGEPAGE
    madvise(bytes_, SIZE, MADV_HUGEPAGE);
#endif
    return true;
  }
  ~CacheMemory() {
    if (base_ != nullptr) munmap(base_, SIZE + HUGE_PAGE);
  }
  uint8_t* get() const { return bytes_; }
  explicit operator bool() const { return bytes_ != nullptr; }

 private:
  uint8_t* base_ = nullptr;
  uint8_t* bytes_ = nullptr;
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
struct CachedFile {
  FileIdentity identity;
  uint64_t size = 0;
  int64_t modified_s = 0, modified_ns = 0, changed_s = 0, changed_ns = 0;
  bool operator==(const CachedFile&) const = default;
};
struct RecentFile {
  CachedFile file;
  uint64_t cache_id = 0;  // 0: unused
};
std::array<RecentFile, 16> recent_files{};
size_t recent_next = 0;

bool in_place_reads = true;  // inPlaceReadSize tells its size (tests turn it off)

uint64_t cacheIdOf(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return block_cache.next_file++;
  const CachedFile file{{uint64_t(st.st_dev), uint64_t(st.st_ino)}, uint64_t(st.st_size), st.st_mtim.tv_sec,
                        st.st_mtim.tv_nsec, st.st_ctim.tv_sec, st.st_ctim.tv_nsec};
  for (const RecentFile& recent : recent_files)
    if (recent.cache_id != 0 && recent.file == file) return recent.cache_id;
  const uint64_t id = block_cache.next_file++;
  recent_files[recent_next++ % recent_files.size()] = {file, id};
  return id;
}

// The lock files this process holds, in a fixed table that a signal handler
// may read: an entry's path is written before the entry is marked used.
// More locks than the table holds are still taken; only their removal on a
// signal or at exit is lost (a run holds a few at a time).
constexpr size_t HELD_LOCK_FILES = 256;
constexpr size_t HELD_LOCK_PATH = 512;
struct HeldLockFile {
  volatile sig_atomic_t used = 0;
  int fd = -1;
  char path[HELD_LOCK_PATH] = {};
};
HeldLockFile held_lock_files[HELD_LOCK_FILES];
bool lock_cleanup_ready = false;

void removeHeldLockFilesAtExit() { platform_detail::removeHeldLockFiles(); }

void noteHeldLockFile(int fd, const char* path) {
  const size_t length = std::strlen(path);
  if (length >= HELD_LOCK_PATH) return;
  if (!lock_cleanup_ready) {
    lock_cleanup_ready = true;
    std::atexit(removeHeldLockFilesAtExit);
    platform_detail::installStopHandlers();
  }
  for (HeldLockFile& held : held_lock_files) {
    if (held.used) continue;
    held.fd = fd;
    std::memcpy(held.path, path, length + 1);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    held.used = 1;
    return;
  }
}

void forgetHeldLockFile(int fd) {
  for (HeldLockFile& held : held_lock_files) {
    if (held.used && held.fd == fd) held.used = 0;
  }
}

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
  std::array<struct iovec, RUN_BLOCKS> blocks{};
  for (size_t k = 0; k < count; ++k) {
    const int cached = cache.find(file.cache_id, first + k);
    slots[k] = cached >= 0 ? size_t(cached) : cache.victim(file.cache_id, first + k);
    cache.tags[slots[k]].file = 0;  // empty until read
    blocks[k] = {cache.data(slots[k]), BLOCK_SIZE};
  }
  size_t got = 0;
  ++file.system_reads;
  if (!preadParts(static_cast<int>(file.handle), blocks.data(), count, first * BLOCK_SIZE, got, error)) return false;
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
  int fd = static_cast<int>(file.handle);
  size_t n = 0;
  data = buffer;
  fill = 0;
  if (file.cache_id == 0 || count > LARGEST_CACHED_READ || !block_cache.ready()) {
    ++file.system_reads;
    if (!preadFull(fd, buffer, count, offset, n, error)) return false;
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
  copyOut(buffer, bytes, first_part);
  const size_t second_part = count - first_part;
  if (!blockBytes(file, block + 1, 0, second_part, bytes, available, error)) return false;
  const size_t taken = std::min(second_part, available);
  copyOut(buffer + first_part, bytes, taken);
  got = static_cast<uint32_t>(first_part + taken);
  return true;
}

bool writeAll(int fd, const uint8_t* buffer, uint32_t count, const uint64_t* offset, uint32_t& error) {
  uint32_t done = 0;
  while (done < count) {
    ssize_t r = offset != nullptr ? pwrite(fd, buffer + done, count - done, static_cast<off_t>(*offset + done))
                                  : write(fd, buffer + done, count - done);
    if (r < 0) {
      if (errno == EINTR) continue;
      error = static_cast<uint32_t>(errno);
      return false;
    }
    if (r == 0) {
      error = ENOSPC;
      return false;
    }
    done += static_cast<uint32_t>(r);
  }
  return true;
}

}  // namespace

PlatformFile::~PlatformFile() {
  if (handle >= 0) {
    forgetHeldLockFile(static_cast<int>(handle));
    close(static_cast<int>(handle));
  }
}

namespace platform_detail {

void removeHeldLockFiles() {
  for (HeldLockFile& held : held_lock_files) {
    if (held.used) unlink(held.path);
  }
}

void forgetHeldLockFiles() {
  for (HeldLockFile& held : held_lock_files) held.used = 0;
}

}  // namespace platform_detail

int openFile(const char* path, uint32_t mode, PlatformFilePtr& out) {
  out.reset();
  for (;;) {
    uint32_t error = EFAULT;
    int fd = path != nullptr ? openRegular(path, mode, error) : -1;
    std::string other;
    if (fd < 0 && error == ENOENT && platform_detail::resolveNameIgnoringCase(path, other, &error)) {
      fd = openRegular(other.c_str(), mode, error);
    }
    if (fd >= 0) {
      if (takesLock(mode)) noteHeldLockFile(fd, other.empty() ? path : other.c_str());
      auto file = std::make_unique<PlatformFile>();
      file->handle = fd;
      file->path_name = path;
      if (!writableAccess(mode)) file->cache_id = cacheIdOf(fd);
      out = std::move(file);
      return 0;
    }
    if (!failureWantsRepeat(OP_OPEN_FILE, pathArgs(path, mode), error)) return -1;
  }
}

int createFile(const char* path, uint32_t attributes, PlatformFilePtr& out) {
  out.reset();
  mode_t permissions = (attributes & ATTR_READONLY) ? 0444 : 0644;
  for (;;) {
    int fd = -1;
    uint32_t error = EFAULT;
    if (path != nullptr) {
      do {
        fd = open(path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, permissions);
      } while (fd < 0 && errno == EINTR);
      if (fd < 0) error = static_cast<uint32_t>(errno);
    }
    if (fd >= 0) {
      auto file = std::make_unique<PlatformFile>();
      file->handle = fd;
      file->path_name = path;
      out = std::move(file);
      return 0;
    }
    PlatformErrorArgs args = pathArgs(path);
    args.mode = attributes;
    if (!failureWantsRepeat(OP_CREATE_FILE, args, error)) return -1;
  }
}

int closeFile(PlatformFilePtr& file) {
  if (!file) return 0;
  int result = 0;
  forgetHeldLockFile(static_cast<int>(file->handle));
  for (;;) {
    // EINTR still releases the descriptor on this system.
    if (close(static_cast<int>(file->handle)) == 0 || errno == EINTR) break;
    uint32_t error = static_cast<uint32_t>(errno);
    if (!failureWantsRepeat(OP_CLOSE_FILE, pathArgs(file->path_name.c_str()), error)) {
      result = -1;
      break;
    }
  }
  file->handle = -1;
  file.reset();
  return result;
}

int deleteFile(const char* path) {
  for (;;) {
    uint32_t error = EFAULT;
    if (path != nullptr) {
      // A held lock file that is removed is no longer this process's to
      // remove on its way out: the name may soon be another's.
      HeldLockFile* held_entry = nullptr;
      for (HeldLockFile& held : held_lock_files) {
        if (held.used && std::strcmp(held.path, path) == 0) {
          held.used = 0;
          held_entry = &held;
          break;
        }
      }
      if (unlink(path) == 0) return 0;
      error = static_cast<uint32_t>(errno);
      if (held_entry != nullptr) held_entry->used = 1;
    }
    if (!failureWantsRepeat(OP_DELETE_FILE, pathArgs(path), error)) return -1;
  }
}

void deleteLockFile(PlatformFilePtr& file, const char* path) {
  // Removed while the lock is still held: a process waiting on it then finds
  // its lock on a removed file and does not count it as held.
  deleteFile(path);
  closeFile(file);
}

int flushFile(PlatformFile& file) {
  for (;;) {
    if (fsync(static_cast<int>(file.handle)) == 0) return 0;
    uint32_t error = static_cast<uint32_t>(errno);
    if (!failureWantsRepeat(OP_FLUSH_FILE, pathArgs(file.path_name.c_str()), error)) return -1;
  }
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
  if (rc == 0 && data != to) copyOut(to, data, got);
  return rc;
}

int seekTo(PlatformFile& file, uint32_t offset) {
  for (;;) {
    if (lseek(static_cast<int>(file.handle), static_cast<off_t>(offset), SEEK_SET) >= 0) return 0;
    uint32_t error = static_cast<uint32_t>(errno);
    if (!failureWantsRepeat(OP_SEEK_TO, pathArgs(file.path_name.c_str()), error)) return -1;
  }
}

int seekToEnd(PlatformFile& file, int32_t distance, uint32_t* position) {
  for (;;) {
    off_t at = lseek(static_cast<int>(file.handle), static_cast<off_t>(distance), SEEK_END);
    if (at >= 0) {
      // Positions are 32-bit: a file beyond 4 GiB is read up to 4 GiB.
      if (position != nullptr) *position = static_cast<uint32_t>(std::min<off_t>(at, 0xFFFFFFFF));
      return 0;
    }
    uint32_t error = static_cast<uint32_t>(errno);
    if (!failureWantsRepeat(OP_SEEK_TO_END, pathArgs(file.path_name.c_str()), error)) return -1;
  }
}

int writeExact(PlatformFile& file, const void* buffer, uint32_t count) {
  for (;;) {
    uint32_t error = 0;
    if (writeAll(static_cast<int>(file.handle), static_cast<const uint8_t*>(buffer), count, nullptr, error)) return 0;
    if (!failureWantsRepeat(OP_WRITE_EXACT, pathArgs(file.path_name.c_str()), error)) return -1;
  }
}

int writeExactAt(PlatformFile& file, const void* buffer, uint32_t count, uint32_t offset) {
  uint64_t at = offset;
  for (;;) {
    uint32_t error = 0;
    if (writeAll(static_cast<int>(file.handle), static_cast<const uint8_t*>(buffer), count, &at, error)) return 0;
    if (!failureWantsRepeat(OP_WRITE_EXACT_AT, pathArgs(file.path_name.c_str()), error)) return -1;
  }
}

bool fileIdentity(const PlatformFile& file, FileIdentity& out) {
  struct stat st {};
  if (file.handle < 0 || fstat(static_cast<int>(file.handle), &st) != 0) return false;
  out = {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
  return true;
}

int getFileTime(PlatformFile& file, TimeStamp& out) {
  for (;;) {
    struct stat st {};
    if (fstat(static_cast<int>(file.handle), &st) == 0) {
      platform_detail::localTimeStamp(st.st_mtim.tv_sec, out);
      return 0;
    }
    uint32_t error = static_cast<uint32_t>(errno);
    if (!failureWantsRepeat(OP_GET_FILE_TIME, pathArgs(file.path_name.c_str()), error)) return -1;
  }
}

bool isSharingViolation(uint32_t system_error) {
  return system_error == static_cast<uint32_t>(EWOULDBLOCK) || system_error == static_cast<uint32_t>(EAGAIN);
}

FILE* openErrorStream(const char* path) {
  if (path == nullptr) return nullptr;
  int fd;
  do {
    fd = open(path, O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return nullptr;
  FILE* stream = fdopen(fd, "w+");
  if (stream == nullptr) close(fd);
  return stream;
}

}  // namespace kv
