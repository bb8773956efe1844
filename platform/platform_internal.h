// Shared inside the platform layer only: the failure protocol's helper, the
// name matching and ordering used by listings and look-ups, and the few
// system services the portable code needs from the system-specific files.
#pragma once

#include <algorithm>
#include <cstring>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/platform.h"

namespace kv::platform_detail {

// Stores `system_error` as the last system error and asks the installed hook
// about the failed operation. True when the hook asked for a repeat.
bool failureWantsRepeat(unsigned op, const PlatformErrorArgs& args, uint32_t system_error);
// Stores a system error without asking anyone.
void setLastSystemError(uint32_t system_error);

// The parts of an open mode (bits 0-1 access, bits 4-6 sharing).
constexpr uint32_t ACCESS_MASK = 0x03;
constexpr uint32_t SHARE_MASK = 0x70;

// Whether an open mode asks to write.
inline bool writableAccess(uint32_t mode) {
  const uint32_t access = mode & ACCESS_MASK;
  return access == OPEN_WRITE || access == OPEN_READ_WRITE;
}

// A writer that lets no other writer in: the lock files.
inline bool takesLock(uint32_t mode) {
  const uint32_t share = mode & SHARE_MASK;
  return writableAccess(mode) && (share == SHARE_NONE || share == SHARE_READ);
}

// A text that is all decimal digits, not empty, as a number no larger than
// `limit`; false for anything else.
inline bool parseDecimal(const char* text, uint64_t limit, uint64_t& value) {
  if (text == nullptr || *text == '\0') return false;
  uint64_t n = 0;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return false;
    n = n * 10 + uint64_t(*p - '0');
    if (n > limit) return false;
  }
  value = n;
  return true;
}

// The failure protocol around one system call: `attempt` (true when it
// succeeded, else it sets `error` to the system's error) is made again for
// as long as the hook asks for a repeat of operation `op`. 0 on success, -1
// once the hook lets it fail.
template <typename Attempt>
int attemptAsking(unsigned op, const PlatformErrorArgs& args, Attempt attempt) {
  for (;;) {
    uint32_t error = 0;
    if (attempt(error)) return 0;
    if (!failureWantsRepeat(op, args, error)) return -1;
  }
}

// One try at opening an existing file as openFile does (but not yet given
// its read cache): true with `out` set, or false with the system's error
// (nobody is told).
bool openOnce(const char* path, uint32_t mode, PlatformFilePtr& out, uint32_t& error);

// A system error code and the reason for a place not searched that it is.
struct SearchFailureCode {
  uint32_t code;
  SearchFailure failure;
};
// The reason `system_error` is in `table`, OTHER when it is none of them.
inline SearchFailure searchFailureIn(uint32_t system_error, std::span<const SearchFailureCode> table) {
  for (const SearchFailureCode& entry : table)
    if (entry.code == system_error) return entry.failure;
  return SearchFailure::OTHER;
}

// Whether a listing with attribute mask `mask` admits an entry with
// `attributes`: directories, hidden and system entries only when the mask
// names them.
inline bool admitted(uint32_t mask, uint32_t attributes) {
  if ((attributes & ATTR_DIRECTORY) && !(mask & ATTR_DIRECTORY)) return false;
  if ((attributes & ATTR_HIDDEN) && !(mask & ATTR_HIDDEN)) return false;
  if ((attributes & ATTR_SYSTEM) && !(mask & ATTR_SYSTEM)) return false;
  return true;
}

// A listed entry's last change, as a local time stamp.
inline void setEntryTime(DirEntry& entry, const TimeStamp& when) {
  entry.day = when.day;
  entry.month = when.month;
  entry.year = when.year;
  entry.hour = when.hour;
  entry.minute = when.minute;
  entry.second = when.second;
}

// A listed entry's name, cut to what the entry holds.
inline void setEntryName(DirEntry& entry, std::string_view name) {
  const size_t keep = std::min(name.size(), sizeof entry.name - 1);
  std::memcpy(entry.name, name.data(), keep);
  entry.name[keep] = '\0';
}

// One try at starting a listing of `pattern` for findFirst: true with the
// listing in `out`, or false with the system's error (nobody is told).
bool startListing(const char* pattern, uint32_t mask, ListingMemo* memo, FindHandlePtr& out, uint32_t& error);

// The arguments of a failure that names a path.
inline PlatformErrorArgs pathArgs(const char* path, uint32_t mode = 0) {
  PlatformErrorArgs args;
  args.path = path;
  args.mode = mode;
  return args;
}

// A path made for a caller that takes at most `size` bytes with its
// terminating NUL (0: 250): a longer one is cut to fit, and the hook is
// told (operation 14) with `too_long_error`, the system's error for a name
// too long.
std::string cutPathResult(std::string text, size_t size, uint32_t too_long_error);
// The system's error for a name too long.
uint32_t nameTooLongError();
// How much of `text` (a path without leading blanks) names its drive: "C:"
// on Windows, nothing on POSIX.
size_t driveLength(std::string_view text);

// Whether `name` matches the wildcard pattern: "*" any run of characters
// (dots included), "?" any one character, letter case ignored; "*.*" matches
// every name.
bool wildcardMatch(std::string_view name, std::string_view pattern);
bool hasWildcards(std::string_view pattern);
// Letter case ignored (ASCII), then byte order.
bool nameLess(std::string_view a, std::string_view b);
bool equalIgnoringCase(std::string_view a, std::string_view b);

// The rule of names and extensions, the same on every system: given the
// start, the directory's end and the end of `path` in `parts`, sets where
// the extension starts (the end when there is none), and takes a lone "."
// or ".." into the directory.
void splitName(std::string_view path, PathParts& parts);

// The process's current directory; false with the system error when it
// cannot be had.
bool currentDirectory(std::string& out, uint32_t& system_error);

}  // namespace kv::platform_detail

namespace kv::platform_detail {
// Splits a time in seconds since the epoch into local date and time.
void localTimeStamp(int64_t seconds, TimeStamp& out);
}  // namespace kv::platform_detail

namespace kv::platform_detail {
// For a path whose last part does not exist as spelled: the path with that
// part replaced by the directory entry whose name equals it ignoring letter
// case (the first such name in byte order). False when there is none, or
// when the exact spelling is listed (it exists, and failed for another
// reason).
// A failure to read the directory (other than its not being there) sets
// `error`. With `memo`, the directory's names are as it gives them (see
// ListingMemo): from its last reading while they are known to be unchanged.
bool resolveNameIgnoringCase(const char* path, std::string& resolved, uint32_t* error = nullptr,
                             ListingMemo* memo = nullptr);
}  // namespace kv::platform_detail

namespace kv::platform_detail {
// The lock files this process holds, kept where a signal handler can read
// them: removes every one (async-signal-safe; the files stay open).
void removeHeldLockFiles();
// In a new worker: forgets the lock files of the process it was copied
// from without touching them (they are not the worker's).
void forgetHeldLockFiles();
// Installs the handler of the stop signals that puts the terminal back and
// removes the held lock files before the signal takes its default action.
// Signals that are ignored or have another handler are left alone.
void installStopHandlers();
// Workers: at most MAX_WORKERS when set, DEFAULT_MAX_WORKERS by default.
constexpr unsigned MAX_WORKERS = 64;
constexpr unsigned DEFAULT_MAX_WORKERS = 16;
// The number in `text` when all of it is a decimal number from 1 to
// MAX_WORKERS; 0 otherwise.
unsigned workerSetting(const char* text);
// The workers wanted: KVCHECK_WORKERS when set (0 when it is not a valid
// number), else one per processor, at most DEFAULT_MAX_WORKERS.
unsigned wantedWorkers(unsigned processors);
// The processors this process may run on: those of its affinity mask (the
// processors online when it cannot be had), or on POSIX its control
// group's processor quota when that is smaller. At least 1.
unsigned usableProcessors();
// The processors a control group's cpu.max line allows ("QUOTA PERIOD":
// the quota divided by the period, rounded up); 0 for "max" (no quota) or
// a line that is not of that form.
unsigned quotaProcessors(std::string_view cpu_max);
// (POSIX) The smallest processor quota of the process's group in the unified
// control group hierarchy and of the groups above it, read from the files
// under `root` ("" for the system's own: /proc/self/cgroup, the mount
// table and the groups' cpu.max); 0 when none is set.
unsigned groupProcessorQuota(const std::string& root);

}  // namespace kv::platform_detail
