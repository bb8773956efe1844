// File access on POSIX: open, create, read, write, position, flush, close,
// delete, file identity, file times and the error stream (questions about
// paths are in path_queries.cpp; reads at an offset and their cache are in
// read_cache.cpp, which reads through readParts here).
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
#include "platform/read_cache_system.h"

namespace kv {
namespace {

using platform_detail::failureWantsRepeat;
using platform_detail::pathArgs;

using platform_detail::ACCESS_MASK;
using platform_detail::attemptAsking;
using platform_detail::SHARE_MASK;
using platform_detail::takesLock;
using platform_detail::writableAccess;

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

// The lock files this process holds, the process's because the exit
// handler and the stop signals' handler remove them on the way out: fixed
// tables that a signal handler may read, an entry's descriptor and path
// written before the entry is marked used. More locks than the tables hold
// are still taken; only their removal on a signal or at exit is lost (a run
// holds a few at a time). The marks and descriptors are kept apart from the
// paths, so that the look-up made as every file is closed reads two small
// tables rather than a page of every path; and the tables start all zero (a
// descriptor only counts in an entry in use), so that they take no memory
// until used. `cleanup_ready`: the exit and signal handlers are installed.
constexpr size_t HELD_LOCK_FILES = 256;
constexpr size_t HELD_LOCK_PATH = 512;
struct HeldLockFiles {
  volatile sig_atomic_t used[HELD_LOCK_FILES] = {};
  int fd[HELD_LOCK_FILES] = {};
  char path[HELD_LOCK_FILES][HELD_LOCK_PATH] = {};
  bool cleanup_ready = false;
};
constinit HeldLockFiles held_locks{};

void removeHeldLockFilesAtExit() { platform_detail::removeHeldLockFiles(); }

void noteHeldLockFile(int fd, const char* path) {
  const size_t length = std::strlen(path);
  if (length >= HELD_LOCK_PATH) return;
  if (!held_locks.cleanup_ready) {
    held_locks.cleanup_ready = true;
    std::atexit(removeHeldLockFilesAtExit);
    platform_detail::installStopHandlers();
  }
  for (size_t k = 0; k < HELD_LOCK_FILES; ++k) {
    if (held_locks.used[k]) continue;
    held_locks.fd[k] = fd;
    std::memcpy(held_locks.path[k], path, length + 1);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    held_locks.used[k] = 1;
    return;
  }
}

void forgetHeldLockFile(int fd) {
  for (size_t k = 0; k < HELD_LOCK_FILES; ++k) {
    if (held_locks.used[k] && held_locks.fd[k] == fd) held_locks.used[k] = 0;
  }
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
  for (size_t k = 0; k < HELD_LOCK_FILES; ++k) {
    if (held_locks.used[k]) unlink(held_locks.path[k]);
  }
}

void forgetHeldLockFiles() {
  for (size_t k = 0; k < HELD_LOCK_FILES; ++k) held_locks.used[k] = 0;
}

bool readParts(PlatformFile& file, ReadPart* parts, size_t count, uint64_t offset, size_t& got, uint32_t& error) {
  std::array<struct iovec, MAX_READ_PARTS> vectors{};
  got = 0;
  if (count > vectors.size()) {
    error = EINVAL;
    return false;
  }
  for (size_t k = 0; k < count; ++k) vectors[k] = {parts[k].bytes, parts[k].size};
  return preadParts(static_cast<int>(file.handle), vectors.data(), count, offset, got, error);
}

// Mapped at once, in huge pages where the system gives them: one huge page
// more than asked for is mapped, so that the bytes can start at a huge page.
bool mapCacheMemory(size_t size, CacheMapping& out) {
  constexpr size_t HUGE_PAGE = 2 * 1024 * 1024;
  void* at = mmap(nullptr, size + HUGE_PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (at == MAP_FAILED) return false;
  const uintptr_t aligned = (reinterpret_cast<uintptr_t>(at) + HUGE_PAGE - 1) & ~uintptr_t(HUGE_PAGE - 1);
  out = {at, size + HUGE_PAGE, reinterpret_cast<uint8_t*>(aligned)};
#ifdef MADV_HUGEPAGE
  madvise(out.bytes, size, MADV_HUGEPAGE);
#endif
  return true;
}

void unmapCacheMemory(const CacheMapping& mapping) { munmap(mapping.base, mapping.length); }

bool fileVersion(const PlatformFile& file, FileVersion& out) {
  struct stat st {};
  if (fstat(static_cast<int>(file.handle), &st) != 0) return false;
  out = {{uint64_t(st.st_dev), uint64_t(st.st_ino)}, uint64_t(st.st_size), st.st_mtim.tv_sec,
         st.st_mtim.tv_nsec, st.st_ctim.tv_sec, st.st_ctim.tv_nsec};
  return true;
}

}  // namespace platform_detail

bool platform_detail::openOnce(const char* path, uint32_t mode, PlatformFilePtr& out, uint32_t& error) {
  error = EFAULT;
  int fd = path != nullptr ? openRegular(path, mode, error) : -1;
  std::string other;
  if (fd < 0 && error == ENOENT && platform_detail::resolveNameIgnoringCase(path, other, &error)) {
    fd = openRegular(other.c_str(), mode, error);
  }
  if (fd < 0) return false;
  if (takesLock(mode)) noteHeldLockFile(fd, other.empty() ? path : other.c_str());
  auto file = std::make_unique<PlatformFile>();
  file->handle = fd;
  file->path_name = path;
  out = std::move(file);
  return true;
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
  forgetHeldLockFile(static_cast<int>(file->handle));
  const int result = attemptAsking(OP_CLOSE_FILE, pathArgs(file->path_name.c_str()), [&](uint32_t& error) {
    // EINTR still releases the descriptor on this system.
    if (close(static_cast<int>(file->handle)) == 0 || errno == EINTR) return true;
    error = static_cast<uint32_t>(errno);
    return false;
  });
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
      size_t held = HELD_LOCK_FILES;
      for (size_t k = 0; k < HELD_LOCK_FILES; ++k) {
        if (held_locks.used[k] && std::strcmp(held_locks.path[k], path) == 0) {
          held_locks.used[k] = 0;
          held = k;
          break;
        }
      }
      if (unlink(path) == 0) return 0;
      error = static_cast<uint32_t>(errno);
      if (held < HELD_LOCK_FILES) held_locks.used[held] = 1;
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
  return attemptAsking(OP_FLUSH_FILE, pathArgs(file.path_name.c_str()), [&](uint32_t& error) {
    if (fsync(static_cast<int>(file.handle)) == 0) return true;
    error = static_cast<uint32_t>(errno);
    return false;
  });
}

int seekTo(PlatformFile& file, uint32_t offset) {
  return attemptAsking(OP_SEEK_TO, pathArgs(file.path_name.c_str()), [&](uint32_t& error) {
    if (lseek(static_cast<int>(file.handle), static_cast<off_t>(offset), SEEK_SET) >= 0) return true;
    error = static_cast<uint32_t>(errno);
    return false;
  });
}

int seekToEnd(PlatformFile& file, int32_t distance, uint32_t* position) {
  return attemptAsking(OP_SEEK_TO_END, pathArgs(file.path_name.c_str()), [&](uint32_t& error) {
    const off_t at = lseek(static_cast<int>(file.handle), static_cast<off_t>(distance), SEEK_END);
    if (at < 0) {
      error = static_cast<uint32_t>(errno);
      return false;
    }
    // Positions are 32-bit: a file beyond 4 GiB is read up to 4 GiB.
    if (position != nullptr) *position = static_cast<uint32_t>(std::min<off_t>(at, 0xFFFFFFFF));
    return true;
  });
}

int writeExact(PlatformFile& file, const void* buffer, uint32_t count) {
  return attemptAsking(OP_WRITE_EXACT, pathArgs(file.path_name.c_str()), [&](uint32_t& error) {
    return writeAll(static_cast<int>(file.handle), static_cast<const uint8_t*>(buffer), count, nullptr, error);
  });
}

int writeExactAt(PlatformFile& file, const void* buffer, uint32_t count, uint32_t offset) {
  uint64_t at = offset;
  return attemptAsking(OP_WRITE_EXACT_AT, pathArgs(file.path_name.c_str()), [&](uint32_t& error) {
    return writeAll(static_cast<int>(file.handle), static_cast<const uint8_t*>(buffer), count, &at, error);
  });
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
