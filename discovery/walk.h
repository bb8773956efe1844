// The directory walk: visits one directory, a directory tree, or every
// mounted file system, lists each directory, picks the entries whose names
// match a file name pattern and tells a callback about every step.
//
// A directory's files are reported before any of its sub-directories is
// entered; sub-directories are entered in listing order (by name, ignoring
// letter case). Paths stay below 250 characters: a directory or entry whose
// path would reach that is passed over. A place passed over so, or a
// directory that cannot be listed, is told by an event of its own, so that
// no place that was not searched goes unsaid.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/platform.h"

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
  // A directory that could not be searched: it could not be listed (or its
  // listing failed part-way), or its path would reach the limit. A
  // sub-directory that is no longer there when the walk lists it is gone,
  // not unsearched, and sends nothing.
  DIR_UNSEARCHED = 13,
  // An entry whose name matches the pattern, passed over because its path
  // would reach the limit.
  NAME_TOO_LONG = 14,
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
  // During DIR_UNSEARCHED and NAME_TOO_LONG: the place as a full path (it
  // may be longer than the path buffer), its name within it, why it was not
  // searched and the system's error code (0 for a path too long).
  std::string_view place;
  std::string_view place_name;
  SearchFailure failure = SearchFailure::OTHER;
  uint32_t system_error = 0;
  // The place is the walk's root.
  bool at_root = false;
  // The place is only to be counted, not reported as a fault of the run: a
  // directory met under a walk of every file system, or inside a folder a
  // system keeps at the root of a volume.
  bool quiet = false;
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
