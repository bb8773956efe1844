// Watches of a directory's names on POSIX systems (platform/posix/directory_watch.h).
#include "platform/posix/directory_watch.h"

#include <unistd.h>
#if defined(__linux__)
#include <sys/inotify.h>
#include <sys/vfs.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "platform/platform_internal.h"

namespace kv::posix_watch {
namespace {

using platform_detail::nameLess;

// File systems on which every change of a directory, whoever makes it, is
// made by this system and reported to its watches: local disks and memory.
// On a network or user-space file system another machine may change a
// directory without a word, so a memo there trusts only the status.
bool reportsEveryChange(int dir_fd) {
#if defined(__linux__)
  struct statfs fs {};
  if (fstatfs(dir_fd, &fs) != 0) return false;
  switch (static_cast<unsigned long>(fs.f_type)) {
    case 0xEF53:      // ext2, ext3, ext4
    case 0x58465342:  // xfs
    case 0x9123683E:  // btrfs
    case 0x01021994:  // tmpfs
    case 0xF2F52010:  // f2fs
    case 0x2FC12FC1:  // zfs
    case 0x3153464A:  // jfs
    case 0x52654973:  // reiserfs
      return true;
    default:
      return false;
  }
#else
  (void)dir_fd;
  return false;
#endif
}

}  // namespace

// A watch of the directory open as `dir_fd` that reports each name made,
// removed or moved in or out of it from now on; -1 when there can be none.
int watchChanges(int dir_fd) {
#if defined(__linux__)
  if (!reportsEveryChange(dir_fd)) return -1;
  const int changes = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (changes < 0) return -1;
  // The watch is set on the directory open here, not on whatever its path
  // names by now.
  char own[64];
  std::snprintf(own, sizeof own, "/proc/self/fd/%d", dir_fd);
  constexpr uint32_t WATCHED = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF |
                               IN_MOVE_SELF | IN_ONLYDIR;
  if (inotify_add_watch(changes, own, WATCHED) < 0) {
    close(changes);
    return -1;
  }
  return changes;
#else
  (void)dir_fd;
  return -1;
#endif
}

// Brings `names` (sorted as listings hand them out) up to date with the changes its watch reported
// since they were read or last brought up to date. A name's last change
// says whether it is there, whatever the reading saw of it. False when the
// watch lost changes or the directory itself went: the names must be read.
bool followChanges(int changes, std::vector<std::string>& names) {
#if defined(__linux__)
  alignas(inotify_event) char buffer[16384];
  for (;;) {
    const ssize_t got = read(changes, buffer, sizeof buffer);
    if (got < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
    if (got == 0) return false;
    size_t at = 0;
    while (at + sizeof(inotify_event) <= size_t(got)) {
      inotify_event event;
      std::memcpy(&event, buffer + at, sizeof event);
      const size_t next = at + sizeof(inotify_event) + event.len;
      if (next > size_t(got)) return false;
      if (event.mask & (IN_Q_OVERFLOW | IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) return false;
      const char* text = buffer + at + sizeof(inotify_event);
      const std::string_view name(text, strnlen(text, event.len));
      if (!name.empty()) {
        auto place = std::lower_bound(names.begin(), names.end(), name,
                                      [](const std::string& a, std::string_view b) { return nameLess(a, b); });
        const bool there = place != names.end() && *place == name;
        if ((event.mask & (IN_CREATE | IN_MOVED_TO)) && !there) {
          names.emplace(place, name);
        } else if ((event.mask & (IN_DELETE | IN_MOVED_FROM)) && there) {
          names.erase(place);
        }
      }
      at = next;
    }
  }
#else
  (void)changes;
  (void)names;
  return false;
#endif
}

}  // namespace kv::posix_watch
