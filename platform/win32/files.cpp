// File access on Windows: open, create, read, write, position, flush, close,
// delete, path tests, file times and the error stream (reads at an offset
// and their cache are in read_cache.cpp, which reads through readParts here).
//
// Sharing is the system's own: the open mode's sharing field becomes the
// share mode of CreateFileA, so a lock file opened for writing while others
// may only read keeps every other writer out, and a second holder gets the
// sharing violation (error 32). Only disk files are ever kept open: a name
// that opens a device is closed again and refused, and writable opens never
// go through a reparse point (a symbolic link or junction).
//
// The lock files this process holds are kept in a table that the console
// control handler reads: Ctrl-C, Ctrl-Break or the console closing end the
// process without its exit handlers, so the handler gives the lock files
// back (closes and deletes them) before the default action ends it.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "platform/platform.h"
#include "platform/platform_internal.h"
#include "platform/read_cache_system.h"
#include "platform/win32/win32.h"

namespace kv {
namespace {

using platform_detail::failureWantsRepeat;
using platform_detail::pathArgs;
using win32::systemError;
using win32::UniqueHandle;

using platform_detail::ACCESS_MASK;
using platform_detail::attemptAsking;
using platform_detail::SHARE_MASK;
using platform_detail::takesLock;
using platform_detail::writableAccess;

DWORD desiredAccess(uint32_t mode) {
  switch (mode & ACCESS_MASK) {
    case OPEN_WRITE:
      return GENERIC_WRITE;
    case OPEN_READ_WRITE:
      return GENERIC_READ | GENERIC_WRITE;
    default:  // 0 and 3 read
      return GENERIC_READ;
  }
}

DWORD shareMode(uint32_t mode) {
  switch (mode & SHARE_MASK) {
    case SHARE_NONE:
      return 0;
    case SHARE_READ:
      return FILE_SHARE_READ;
    case SHARE_WRITE:
      return FILE_SHARE_WRITE;
    default:  // 0x40 to 0x70, and a field of 0
      return FILE_SHARE_READ | FILE_SHARE_WRITE;
  }
}

HANDLE handleOf(const PlatformFile& file) { return reinterpret_cast<HANDLE>(file.handle); }

PlatformFilePtr adopt(UniqueHandle handle, const char* path) {
  auto file = std::make_unique<PlatformFile>();
  file->handle = reinterpret_cast<intptr_t>(handle.release());
  file->path_name = path;
  return file;
}

// Opens `path` if it is a disk file; an invalid handle with `error` otherwise.
UniqueHandle openDiskFile(const char* path, uint32_t mode, uint32_t& error) {
  DWORD flags = FILE_ATTRIBUTE_NORMAL;
  if (writableAccess(mode)) flags |= FILE_FLAG_OPEN_REPARSE_POINT;
  UniqueHandle handle(CreateFileA(path, desiredAccess(mode), shareMode(mode), nullptr, OPEN_EXISTING, flags, nullptr));
  if (!handle.valid()) {
    error = systemError();
    return handle;
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (GetFileType(handle.get()) != FILE_TYPE_DISK) {
    error = ERROR_ACCESS_DENIED;  // a device, pipe or console
    handle.reset();
  } else if (!GetFileInformationByHandle(handle.get(), &info)) {
    error = systemError();
    handle.reset();
  } else if (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) {
    error = ERROR_ACCESS_DENIED;
    handle.reset();
  }
  return handle;
}

bool moveTo(HANDLE handle, uint32_t offset, uint32_t& error) {
  LONG high = 0;
  SetLastError(NO_ERROR);
  DWORD low = SetFilePointer(handle, static_cast<LONG>(offset), &high, FILE_BEGIN);
  if (low == INVALID_SET_FILE_POINTER && GetLastError() != NO_ERROR) {
    error = systemError();
    return false;
  }
  return true;
}


// The lock files this process holds, the process's because the console
// control handler gives them back on the way out: a fixed table, so that the
// handler needs no memory of its own, with its guard and whether the handler
// is installed. More locks than the table holds are still taken; only their
// removal on a control event is lost (a run holds a few at a time). The
// handler keeps the table's guard once it has given the files back: the rest
// of the process (still running until the default action ends it) then
// waits at its next lock file operation instead of using a handle the
// handler closed.
constexpr size_t HELD_LOCK_FILES = 256;
enum class Held : uint8_t { free, held, given_back };
struct HeldLockFile {
  Held state = Held::free;
  HANDLE handle = INVALID_HANDLE_VALUE;
  char path[MAX_PATH + 1] = {};
};
struct HeldLockFiles {
  HeldLockFile files[HELD_LOCK_FILES];
  CRITICAL_SECTION guard;
  INIT_ONCE guard_ready = INIT_ONCE_STATIC_INIT;
  bool control_handler_installed = false;
};
HeldLockFiles held_locks;

BOOL CALLBACK makeHeldGuard(PINIT_ONCE, PVOID, PVOID*) {
  InitializeCriticalSection(&held_locks.guard);
  return TRUE;
}

// The guard of the table; the table's entries are only touched inside it.
class HeldTableLock {
 public:
  HeldTableLock() {
    InitOnceExecuteOnce(&held_locks.guard_ready, makeHeldGuard, nullptr, nullptr);
    EnterCriticalSection(&held_locks.guard);
  }
  ~HeldTableLock() { LeaveCriticalSection(&held_locks.guard); }
  HeldTableLock(const HeldTableLock&) = delete;
  HeldTableLock& operator=(const HeldTableLock&) = delete;
};

BOOL WINAPI giveBackLockFilesOnControl(DWORD) {
  InitOnceExecuteOnce(&held_locks.guard_ready, makeHeldGuard, nullptr, nullptr);
  EnterCriticalSection(&held_locks.guard);  // kept: see above
  for (HeldLockFile& held : held_locks.files) {
    if (held.state != Held::held) continue;
    CloseHandle(held.handle);
    DeleteFileA(held.path);
    held.state = Held::given_back;
  }
  return FALSE;  // the default action ends the process
}

void noteHeldLockFile(HANDLE handle, const char* path) {
  const size_t length = std::strlen(path);
  if (length > MAX_PATH) return;
  HeldTableLock hold;
  if (!held_locks.control_handler_installed) {
    held_locks.control_handler_installed = SetConsoleCtrlHandler(giveBackLockFilesOnControl, TRUE) != 0;
  }
  for (HeldLockFile& held : held_locks.files) {
    if (held.state != Held::free) continue;
    held.handle = handle;
    std::memcpy(held.path, path, length + 1);
    held.state = Held::held;
    return;
  }
}

// Takes `handle` out of the table before it is closed; false when the
// control handler has closed it already (and deleted its file).
bool forgetHeldLockFile(HANDLE handle) {
  HeldTableLock hold;
  for (HeldLockFile& held : held_locks.files) {
    if (held.state == Held::free || held.handle != handle) continue;
    const bool ours = held.state == Held::held;
    held.state = Held::free;
    return ours;
  }
  return true;
}

bool writeAll(HANDLE handle, const uint8_t* buffer, uint32_t count, uint32_t& error) {
  uint32_t done = 0;
  while (done < count) {
    DWORD n = 0;
    if (!WriteFile(handle, buffer + done, count - done, &n, nullptr)) {
      error = systemError();
      return false;
    }
    if (n == 0) {
      error = ERROR_DISK_FULL;
      return false;
    }
    done += n;
  }
  return true;
}

}  // namespace

namespace platform_detail {

// Each run of parts that lie one after another in memory is read with one
// call, at its offset in the file: the file's position is left after the
// bytes read, as by a read at the current position.
bool readParts(PlatformFile& file, ReadPart* parts, size_t count, uint64_t offset, size_t& got, uint32_t& error) {
  got = 0;
  for (size_t first = 0; first < count;) {
    size_t end = first + 1;
    size_t size = parts[first].size;
    while (end < count && parts[end].bytes == parts[first].bytes + size) size += parts[end++].size;
    for (size_t done = 0; done < size;) {
      const uint64_t at = offset + got;
      OVERLAPPED where{};
      where.Offset = static_cast<DWORD>(at);
      where.OffsetHigh = static_cast<DWORD>(at >> 32);
      const DWORD asked = static_cast<DWORD>(std::min<size_t>(size - done, MAXDWORD));
      DWORD n = 0;
      if (!ReadFile(handleOf(file), parts[first].bytes + done, asked, &n, &where)) {
        // A read at or past the end of the file fails with this error
        // instead of reading nothing.
        if (GetLastError() == ERROR_HANDLE_EOF) return true;
        error = systemError();
        return false;
      }
      if (n == 0) return true;
      got += n;
      done += n;
    }
    first = end;
  }
  return true;
}

bool mapCacheMemory(size_t size, CacheMapping& out) {
  void* at = VirtualAlloc(nullptr, size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
  if (at == nullptr) return false;
  out = {at, size, static_cast<uint8_t*>(at)};
  return true;
}

void unmapCacheMemory(const CacheMapping& mapping) { VirtualFree(mapping.base, 0, MEM_RELEASE); }

namespace {
// A file time (100-nanosecond steps) as seconds and nanoseconds.
void splitTime(uint64_t ticks, int64_t& seconds, int64_t& nanoseconds) {
  seconds = static_cast<int64_t>(ticks / 10000000);
  nanoseconds = static_cast<int64_t>(ticks % 10000000) * 100;
}
}  // namespace

// The last write time alone may be set back by a writer; the change time
// (where the file system keeps one) moves with every change of the file.
bool fileVersion(const PlatformFile& file, FileVersion& out) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(handleOf(file), &info)) return false;
  out = {};
  out.identity = {info.dwVolumeSerialNumber, (uint64_t(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
  out.size = (uint64_t(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  splitTime((uint64_t(info.ftLastWriteTime.dwHighDateTime) << 32) | info.ftLastWriteTime.dwLowDateTime,
            out.modified_s, out.modified_ns);
  FILE_BASIC_INFO basic{};
  if (GetFileInformationByHandleEx(handleOf(file), FileBasicInfo, &basic, sizeof basic))
    splitTime(static_cast<uint64_t>(basic.ChangeTime.QuadPart), out.changed_s, out.changed_ns);
  return true;
}

}  // namespace platform_detail

PlatformFile::~PlatformFile() {
  if (handle != -1 && handle != 0 && forgetHeldLockFile(reinterpret_cast<HANDLE>(handle)))
    CloseHandle(reinterpret_cast<HANDLE>(handle));
}

bool platform_detail::openOnce(const char* path, uint32_t mode, PlatformFilePtr& out, uint32_t& error) {
  error = ERROR_INVALID_PARAMETER;
  UniqueHandle handle;
  if (path != nullptr) handle = openDiskFile(path, mode, error);
  if (!handle.valid()) return false;
  if (takesLock(mode)) noteHeldLockFile(handle.get(), path);
  out = adopt(std::move(handle), path);
  return true;
}

int createFile(const char* path, uint32_t attributes, PlatformFilePtr& out) {
  out.reset();
  const DWORD file_attributes = attributes != 0 ? attributes & 0x27 : FILE_ATTRIBUTE_NORMAL;
  for (;;) {
    uint32_t error = ERROR_INVALID_PARAMETER;
    if (path != nullptr) {
      UniqueHandle handle(
          CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW, file_attributes, nullptr));
      if (handle.valid()) {
        out = adopt(std::move(handle), path);
        return 0;
      }
      error = systemError();
    }
    PlatformErrorArgs args = pathArgs(path);
    args.mode = attributes;
    if (!failureWantsRepeat(OP_CREATE_FILE, args, error)) return -1;
  }
}

int closeFile(PlatformFilePtr& file) {
  if (!file) return 0;
  if (!forgetHeldLockFile(handleOf(*file))) {
    file->handle = -1;  // given back on a control event
    file.reset();
    return 0;
  }
  const int result = attemptAsking(OP_CLOSE_FILE, pathArgs(file->path_name.c_str()), [&](uint32_t& error) {
    if (CloseHandle(handleOf(*file))) return true;
    error = systemError();
    return false;
  });
  file->handle = -1;
  file.reset();
  return result;
}

int deleteFile(const char* path) {
  return attemptAsking(OP_DELETE_FILE, pathArgs(path), [&](uint32_t& error) {
    if (path != nullptr && DeleteFileA(path)) return true;
    error = path != nullptr ? systemError() : ERROR_INVALID_PARAMETER;
    return false;
  });
}

void deleteLockFile(PlatformFilePtr& file, const char* path) {
  // A file held open without delete sharing cannot be removed here: it is
  // closed first. A process that takes the lock in between keeps the file
  // open, so the removal then fails and the file stays that process's.
  if (!file) return;
  if (!forgetHeldLockFile(handleOf(*file))) {
    file->handle = -1;  // closed and deleted on a control event
    file.reset();
    return;
  }
  closeFile(file);
  deleteFile(path);
}

int flushFile(PlatformFile& file) {
  return attemptAsking(OP_FLUSH_FILE, pathArgs(file.path_name.c_str()), [&](uint32_t& error) {
    if (FlushFileBuffers(handleOf(file))) return true;
    error = systemError();
    return false;
  });
}

int seekTo(PlatformFile& file, uint32_t offset) {
  return attemptAsking(OP_SEEK_TO, pathArgs(file.path_name.c_str()),
                       [&](uint32_t& error) { return moveTo(handleOf(file), offset, error); });
}

int seekToEnd(PlatformFile& file, int32_t distance, uint32_t* position) {
  return attemptAsking(OP_SEEK_TO_END, pathArgs(file.path_name.c_str()), [&](uint32_t& error) {
    LARGE_INTEGER move{};
    move.QuadPart = distance;
    LARGE_INTEGER at{};
    if (!SetFilePointerEx(handleOf(file), move, &at, FILE_END)) {
      error = systemError();
      return false;
    }
    // Positions are 32-bit: a file beyond 4 GiB is read up to 4 GiB.
    if (position != nullptr) *position = static_cast<uint32_t>(std::min<LONGLONG>(at.QuadPart, 0xFFFFFFFF));
    return true;
  });
}

int writeExact(PlatformFile& file, const void* buffer, uint32_t count) {
  return attemptAsking(OP_WRITE_EXACT, pathArgs(file.path_name.c_str()), [&](uint32_t& error) {
    return writeAll(handleOf(file), static_cast<const uint8_t*>(buffer), count, error);
  });
}

int writeExactAt(PlatformFile& file, const void* buffer, uint32_t count, uint32_t offset) {
  return attemptAsking(OP_WRITE_EXACT_AT, pathArgs(file.path_name.c_str()), [&](uint32_t& error) {
    return moveTo(handleOf(file), offset, error) &&
           writeAll(handleOf(file), static_cast<const uint8_t*>(buffer), count, error);
  });
}

int pathExists(const char* path, int* is_directory) {
  for (;;) {
    uint32_t error = ERROR_INVALID_PARAMETER;
    if (path != nullptr) {
      const DWORD attributes = GetFileAttributesA(path);
      if (attributes != INVALID_FILE_ATTRIBUTES) {
        if (is_directory != nullptr) *is_directory = (attributes & FILE_ATTRIBUTE_DIRECTORY) ? 1 : 0;
        return 0;
      }
      error = systemError();
    }
    if (!failureWantsRepeat(OP_PATH_EXISTS, pathArgs(path), error)) return 1;
  }
}

int isFileMissing(const char* path) {
  for (;;) {
    uint32_t error = ERROR_INVALID_PARAMETER;
    if (path != nullptr) {
      const DWORD attributes = GetFileAttributesA(path);
      if (attributes != INVALID_FILE_ATTRIBUTES) return (attributes & FILE_ATTRIBUTE_DIRECTORY) ? 1 : 0;
      error = systemError();
    }
    if (!failureWantsRepeat(OP_IS_FILE_MISSING, pathArgs(path), error)) return 1;
  }
}

int getFileTime(PlatformFile& file, TimeStamp& out) {
  for (;;) {
    FILETIME written{};
    if (GetFileTime(handleOf(file), nullptr, nullptr, &written) && win32::localTimeOf(written, out)) return 0;
    uint32_t error = systemError();
    if (!failureWantsRepeat(OP_GET_FILE_TIME, pathArgs(file.path_name.c_str()), error)) return -1;
  }
}

bool isSharingViolation(uint32_t system_error) { return system_error == ERROR_SHARING_VIOLATION; }

FILE* openErrorStream(const char* path) {
  if (path == nullptr) return nullptr;
  // Text mode: its lines end in CR LF, as every text a console program writes.
  return std::fopen(path, "w+");
}

bool fileIdentity(const PlatformFile& file, FileIdentity& out) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (file.handle == -1 || file.handle == 0 || !GetFileInformationByHandle(handleOf(file), &info)) return false;
  out = {info.dwVolumeSerialNumber, (uint64_t(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
  return true;
}

bool pathIdentity(const char* path, FileIdentity& out, ListingMemo*) {
  if (path == nullptr) return false;
  // Opened for no access at all, shared every way and without following a
  // reparse point at its end: asking which file it is disturbs no holder.
  win32::UniqueHandle handle(CreateFileA(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                                         nullptr));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!handle.valid() || !GetFileInformationByHandle(handle.get(), &info)) return false;
  out = {info.dwVolumeSerialNumber, (uint64_t(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
  return true;
}

int storedSpelling(const char* path, std::string& out, ListingMemo*) {
  // The file system itself finds a name whatever its letter case: the path
  // opens the same file as it stands.
  if (path == nullptr) {
    PlatformErrorArgs args;
    failureWantsRepeat(OP_FIND_FIRST, args, ERROR_INVALID_PARAMETER);
    return -1;
  }
  out = path;
  return 0;
}

}  // namespace kv
