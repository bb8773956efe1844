// The directory walk: visits one directory, a directory tree, or every
// mounted file system, lists each directory, picks the entries whose names
// match a file name pattern and tells a callback about every step.
//
// A directory's files are reported before any of its sub-directories is
// entered; sub-directories are entered in listing order (by name, ignoring
// letter case). Paths use "/" and stay below 250 characters: a directory or
// entry whose path would reach that is passed over without events.
#pragma once

#include <cstdint>
#include <string_view>

namespace kv {

// Walk flags.
constexpr uint32_t WALK_SUBDIRS = 0x001;     // also walk all sub-directories
constexpr uint32_t WALK_REMOVABLE = 0x010;
constexpr uint32_t WALK_FIXED = 0x020;
constexpr uint32_t WALK_NETWORK = 0x040;
constexpr uint32_t WALK_CDROM = 0x080;
constexpr uint32_t WALK_RAMDISK = 0x100;
constexpr uint32_t WALK_ALL_DRIVES = 0x1F0;
// With any drive bit the walk ignores its root and walks every root of the
// system's mounted local and network file systems instead, never crossing
// into another file system below a root.

enum WalkCode : uint32_t {
  WALK_BEGIN = 1,
  ROOT_BEGIN = 2,
  DIR_BEGIN = 3,
  FILES_BEGIN = 4,
  FILE_FOUND = 5,
  FILES_END = 6,
  SUBDIRS_BEGIN = 7,
  SUBDIRS_END = 8,
  DIR_END = 9,
  SUBDIR_DONE = 10,
  ROOT_END = 11,
  WALK_END = 12,
};

// The record passed with every walk event.
struct WalkEvent {
  // The walk's path buffer: the current directory with its trailing "/",
  // followed by the file name during FILE_FOUND.
  const char* path = nullptr;
  // The file name within `path` during FILE_FOUND; empty otherwise.
  const char* name = "";
  // Last change (local time), size and attributes of the entry last reported.
  uint32_t day = 0, month = 0, year = 0, hour = 0, minute = 0, second = 0;
  uint32_t size = 0;
  uint32_t attributes = 0;
};

// Answers 0 to go on; any other answer stops the walk and the first such
// answer becomes its result. Answers after the walk has stopped are ignored.
using WalkCallback = int (*)(uint32_t code, const WalkEvent& event, void* context);

// Walks `root` (or every mounted file system, see the drive flags). A null
// callback answers 0 to everything. Returns the stop value when stopped,
// otherwise 1 when no entry matched and 0 when one did; `count` gets the
// number of entries reported.
int walkTree(std::string_view root, std::string_view pattern, uint32_t flags, WalkCallback callback,
             void* context, uint32_t* count);

// Whether `name` matches `pattern`: letters ignoring case, "?" any one
// character, "*" any run up to the next "." or the end, and a "." at the end
// of the name matches the pattern's ".".
bool matchName(std::string_view name, std::string_view pattern);

}  // namespace kv
