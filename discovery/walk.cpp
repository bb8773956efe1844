// The directory walk.
//
// One walk keeps its current path in one fixed buffer: names are appended
// in place and cut off again, so walking allocates nothing per entry. Each
// directory is listed twice when the walk recurses: once for its files,
// once for its sub-directories, so that every file of a directory is
// reported before anything below it.
#include "discovery/walk.h"

#include <cctype>
#include <cstring>
#include <string>

#include "platform/platform.h"

namespace kv {
namespace {

// Paths, with a file name or "*.*" appended, stay below this length.
constexpr size_t PATH_LIMIT = 250;
// Every entry is listed: read-only, hidden, system and directories.
constexpr uint32_t LIST_EVERYTHING = ATTR_READONLY | ATTR_HIDDEN | ATTR_SYSTEM | ATTR_DIRECTORY;

struct WalkState {
  char path[PATH_LIMIT + 2] = {};
  size_t length = 0;
  std::string_view pattern;
  bool stopped = false;
  int result = 0;
  uint32_t count = 0;
  WalkEvent event;
  WalkCallback callback = nullptr;
  void* context = nullptr;
  // Set while walking a mount root: sub-directories on another file system
  // are not entered.
  uint64_t root_device = 0;
  // Length of the current root's path (with its separator).
  size_t root_length = 0;
  // A walk of every mounted file system: the places it cannot search are
  // only counted (a user meets many system folders that are not theirs).
  bool everywhere = false;
};

// Folders that a system keeps at the root of a volume, for itself: a
// constant table of names, in read-only memory.
constexpr char SYSTEM_FOLDERS[][sizeof "System Volume Information"] = {"System Volume Information", "$RECYCLE.BIN",
                                                                        "lost+found"};

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::toupper(static_cast<unsigned char>(a[i])) != std::toupper(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// Sends one event. True when this answer stops the walk; answers that come
// after the walk has stopped are ignored.
bool send(WalkState& state, uint32_t code) {
  const int answer = state.callback != nullptr ? state.callback(code, state.event, state.context) : 0;
  if (answer != 0 && !state.stopped) {
    state.stopped = true;
    state.result = answer;
    return true;
  }
  return false;
}

// Tells of a place that could not be searched: `place` (the directory, or
// an entry of it) as a full path. True when the answer stops the walk.
bool sendUnsearched(WalkState& state, uint32_t code, std::string_view place, size_t name_at,
                    SearchFailure failure, uint32_t system_error, bool quiet) {
  state.event.place = place;
  state.event.place_name = place.substr(name_at);
  state.event.failure = failure;
  state.event.system_error = system_error;
  // The root is the directory being walked at the root's depth; an entry of
  // it is not.
  state.event.at_root = code == DIR_UNSEARCHED && state.length == state.root_length &&
                        place.size() == state.length;
  state.event.quiet = quiet;
  const bool stop = send(state, code);
  state.event.place = {};
  state.event.place_name = {};
  state.event.failure = SearchFailure::OTHER;
  state.event.system_error = 0;
  state.event.at_root = state.event.quiet = false;
  return stop;
}

// The current directory, which could not be listed: `error`, the system
// error of the listing, says why. A sub-directory that is no longer there is gone, not
// unsearched; the walk's root is always told.
void sendUnlisted(WalkState& state, uint32_t error, bool quiet) {
  const SearchFailure failure = searchFailureOf(error);
  const bool gone = failure == SearchFailure::NO_SUCH_DIRECTORY || failure == SearchFailure::NOT_A_DIRECTORY;
  if (gone && state.length != state.root_length) return;
  const std::string_view dir(state.path, state.length);
  sendUnsearched(state, DIR_UNSEARCHED, dir, pathNameStart(shownDirectory(dir)), failure, error, quiet);
}

// Whether `name`, an entry of the current directory, is a folder that a
// system keeps for itself at the root of a volume, and the directory is
// such a root: the root of the file system it lies on (or of the system's
// names), or the root of this walk.
bool isSystemFolder(const WalkState& state, std::string_view name) {
  bool known = false;
  for (const char* folder : SYSTEM_FOLDERS) known = known || equalsIgnoringCase(name, folder);
  if (!known) return false;
  const std::string dir(state.path, state.length);
  if (state.length == state.root_length || shownDirectory(dir).size() == dir.size()) return true;
  const uint64_t device = deviceOf(dir.c_str());
  const uint64_t parent = deviceOf((dir + "..").c_str());
  return device != 0 && parent != 0 && device != parent;
}

void cutPath(WalkState& state, size_t length) {
  state.length = length;
  state.path[length] = '\0';
}

// Appends text to the path; the callers have checked that it fits.
void appendPath(WalkState& state, std::string_view text) {
  std::memcpy(state.path + state.length, text.data(), text.size());
  cutPath(state, state.length + text.size());
}

void appendSeparator(WalkState& state) {
  const char separator = pathSeparator();
  appendPath(state, std::string_view(&separator, 1));
}

std::string_view entryName(const DirEntry& entry) {
  return std::string_view(entry.name, strnlen(entry.name, sizeof entry.name));
}

bool isSubdirectory(const DirEntry& entry, std::string_view name) {
  return (entry.attributes & ATTR_DIRECTORY) != 0 && !name.empty() && name.front() != '.';
}

void walkDirectory(WalkState& state, bool recurse, bool quiet) {
  const size_t dir_length = state.length;
  if (dir_length + 4 >= PATH_LIMIT) {
    const std::string_view dir(state.path, dir_length);
    sendUnsearched(state, DIR_UNSEARCHED, dir, pathNameStart(shownDirectory(dir)),
                   SearchFailure::PATH_TOO_LONG, 0, quiet);
    return;
  }

  if (send(state, DIR_BEGIN)) return;

  bool has_subdirs = false;
  // The directory is told as unsearched once, whichever listing fails.
  bool unlisted = false;
  if (!send(state, FILES_BEGIN)) {
    appendPath(state, "*.*");
    FindHandlePtr handle;
    DirEntry entry;
    int rc = findFirst(state.path, handle, LIST_EVERYTHING, entry);
    cutPath(state, dir_length);
    while (rc == 0) {
      const std::string_view name = entryName(entry);
      if (isSubdirectory(entry, name)) has_subdirs = true;
      const bool matches = matchName(name, state.pattern);
      if (matches && dir_length + name.size() >= PATH_LIMIT) {
        const std::string place = std::string(state.path, dir_length) + std::string(name);
        if (sendUnsearched(state, NAME_TOO_LONG, place, dir_length, SearchFailure::PATH_TOO_LONG, 0, false)) {
          has_subdirs = false;
          break;
        }
      } else if (matches) {
        ++state.count;
        appendPath(state, name);
        state.event.name = state.path + dir_length;
        state.event.day = entry.day;
        state.event.month = entry.month;
        state.event.year = entry.year;
        state.event.hour = entry.hour;
        state.event.minute = entry.minute;
        state.event.second = entry.second;
        state.event.size = entry.size;
        state.event.attributes = entry.attributes;
        const bool stop = send(state, FILE_FOUND);
        cutPath(state, dir_length);
        state.event.name = "";
        if (stop) {
          has_subdirs = false;
          break;
        }
      }
      if (handle == nullptr) break;
      rc = findNext(*handle, entry);
    }
    const uint32_t list_error = rc < 0 ? lastSystemError() : 0;
    if (handle != nullptr) findClose(handle);
    if (rc < 0) {
      unlisted = true;
      sendUnlisted(state, list_error, quiet);
    }
    send(state, FILES_END);
  }

  if (recurse && has_subdirs && !send(state, SUBDIRS_BEGIN)) {
    if (!state.stopped) {
      appendPath(state, "*.*");
      FindHandlePtr handle;
      DirEntry entry;
      int rc = findFirst(state.path, handle, LIST_EVERYTHING, entry);
      cutPath(state, dir_length);
      while (rc == 0 && !state.stopped) {
        const std::string_view name = entryName(entry);
        const bool same_file_system = state.root_device == 0 || entry.device == state.root_device;
        if (isSubdirectory(entry, name) && same_file_system) {
          const bool quiet_below = quiet || isSystemFolder(state, name);
          if (dir_length + name.size() + 1 < PATH_LIMIT) {
            appendPath(state, name);
            appendSeparator(state);
            walkDirectory(state, recurse, quiet_below);
            cutPath(state, dir_length);
            if (send(state, SUBDIR_DONE)) break;
          } else {
            const std::string place = std::string(state.path, dir_length) + std::string(name);
            if (sendUnsearched(state, DIR_UNSEARCHED, place, dir_length, SearchFailure::PATH_TOO_LONG, 0,
                               quiet_below))
              break;
          }
        }
        if (handle == nullptr) break;
        rc = findNext(*handle, entry);
      }
      const uint32_t list_error = rc < 0 ? lastSystemError() : 0;
      if (handle != nullptr) findClose(handle);
      if (rc < 0 && !unlisted && !state.stopped) sendUnlisted(state, list_error, quiet);
    }
    send(state, SUBDIRS_END);
  }

  cutPath(state, dir_length);
  send(state, DIR_END);
}

void walkRoot(WalkState& state, std::string_view root, bool recurse, uint64_t device) {
  // The root with a trailing separator; a root too long to walk is cut, and its
  // directory is then passed over for its length.
  cutPath(state, 0);
  appendPath(state, root.substr(0, PATH_LIMIT));
  if (needsSeparator(std::string_view(state.path, state.length))) appendSeparator(state);
  state.event.name = "";
  state.root_device = device;
  state.root_length = state.length;

  if (send(state, ROOT_BEGIN)) return;
  walkDirectory(state, recurse, state.everywhere);
  send(state, ROOT_END);
}

}  // namespace

int walkTree(std::string_view root, std::string_view pattern, uint32_t flags, WalkCallback callback,
             void* context, uint32_t* count) {
  WalkState state;
  state.pattern = pattern;
  state.callback = callback;
  state.context = context;
  state.event.path = state.path;
  const bool recurse = (flags & WALK_SUBDIRS) != 0;
  state.everywhere = (flags & WALK_ALL_DRIVES) != 0;

  if (!send(state, WALK_BEGIN)) {
    if ((flags & WALK_ALL_DRIVES) != 0) {
      for (const WalkRoot& mount : listWalkRoots()) {
        if (state.stopped) break;
        uint64_t device = mount.device != 0 ? mount.device : deviceOf(mount.path.c_str());
        walkRoot(state, mount.path, recurse, device);
      }
    } else {
      walkRoot(state, root, recurse, 0);
    }
    send(state, WALK_END);
  }

  if (count != nullptr) *count = state.count;
  if (state.stopped) return state.result;
  return state.count == 0 ? 1 : 0;
}

bool matchName(std::string_view name, std::string_view pattern) {
  size_t i = 0;
  size_t j = 0;
  for (;;) {
    if (j == pattern.size()) return i == name.size();
    const char p = pattern[j];
    if (i < name.size() &&
        (name[i] == p || std::toupper(static_cast<unsigned char>(name[i])) ==
                             std::toupper(static_cast<unsigned char>(p)))) {
      ++i;
      ++j;
      continue;
    }
    switch (p) {
      case '*':
        while (i < name.size() && name[i] != '.') ++i;
        ++j;
        break;
      case '.':
        if (i != name.size()) return false;
        ++j;
        break;
      case '?':
        if (i == name.size()) return false;
        ++i;
        ++j;
        break;
      default:
        return false;
    }
  }
}

}  // namespace kv
