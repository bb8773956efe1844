// Directory listing and walk roots on POSIX.
//
// A listing reads the whole directory once, keeps the names that match the
// pattern and hands them out sorted by name ignoring letter case (then by
// bytes), so every run sees a tree in the same order. Each entry is
// examined only when it is handed out. Symbolic links are never followed
// into directories: a link to a directory, a dangling link and anything that
// is neither a regular file nor a directory carry the system attribute.
#include <dirent.h>
#include <fcntl.h>
#include <mntent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"
#include "platform/platform_internal.h"

namespace kv {

struct FindHandle {
  DIR* dir = nullptr;  // kept open to examine entries relative to it
  uint32_t mask = 0;
  std::vector<std::string> names;
  size_t next = 0;

  FindHandle() = default;
  FindHandle(const FindHandle&) = delete;
  FindHandle& operator=(const FindHandle&) = delete;
  ~FindHandle() {
    if (dir != nullptr) closedir(dir);
  }
};

void FindHandleDeleter::operator()(FindHandle* handle) const { std::default_delete<FindHandle>()(handle); }

namespace {

using platform_detail::equalIgnoringCase;
using platform_detail::failureWantsRepeat;
using platform_detail::hasWildcards;
using platform_detail::nameLess;
using platform_detail::wildcardMatch;

constexpr size_t ENTRY_NAME_LIMIT = sizeof(DirEntry::name) - 1;  // 249 characters

// Reads the names of `dir` that match `pattern`. For a pattern without
// wildcards only one name is kept: the exact spelling, else the first in
// byte order of the names that equal it ignoring case.
bool readMatches(FindHandle& handle, std::string_view pattern, uint32_t& error) {
  bool exact_lookup = !hasWildcards(pattern);
  if (exact_lookup) {
    // The exact spelling wins when it exists: no need to read the directory.
    std::string exact(pattern);
    struct stat st {};
    if (fstatat(dirfd(handle.dir), exact.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      handle.names.push_back(std::move(exact));
      return true;
    }
  }
  errno = 0;
  while (const dirent* entry = readdir(handle.dir)) {
    std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    if (exact_lookup) {
      if (!equalIgnoringCase(name, pattern)) continue;
      if (handle.names.empty()) {
        handle.names.emplace_back(name);
      } else if (handle.names.front() != pattern && (name == pattern || name < handle.names.front())) {
        handle.names.front().assign(name);
      }
    } else if (wildcardMatch(name, pattern)) {
      handle.names.emplace_back(name);
    }
    errno = 0;
  }
  if (errno != 0) {
    error = static_cast<uint32_t>(errno);
    return false;
  }
  std::sort(handle.names.begin(), handle.names.end(),
            [](const std::string& a, const std::string& b) { return nameLess(a, b); });
  return true;
}

// Fills `out` for one entry; false when it has gone since it was listed.
bool describe(FindHandle& handle, const std::string& name, DirEntry& out) {
  out = DirEntry{};
  int dfd = dirfd(handle.dir);
  struct stat st {};
  uint32_t attributes = 0;
  if (fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return false;
    attributes = ATTR_SYSTEM;  // listed but cannot be examined
  } else if (S_ISLNK(st.st_mode)) {
    struct stat target {};
    if (fstatat(dfd, name.c_str(), &target, 0) == 0 && S_ISREG(target.st_mode)) {
      st = target;  // a link to a regular file counts as that file
      attributes = ATTR_ARCHIVE;
    } else {
      attributes = ATTR_SYSTEM;  // dangling, or a link to a directory: never entered
    }
  } else if (S_ISDIR(st.st_mode)) {
    attributes = ATTR_DIRECTORY;
  } else if (S_ISREG(st.st_mode)) {
    attributes = ATTR_ARCHIVE;
  } else {
    attributes = ATTR_SYSTEM;
  }
  // Read-only when the owner may not write (a link itself is always writable).
  if (st.st_mode != 0 && (st.st_mode & S_IWUSR) == 0) attributes |= ATTR_READONLY;
  if (!name.empty() && name.front() == '.') attributes |= ATTR_HIDDEN;
  if (st.st_mode != 0) {
    TimeStamp when;
    platform_detail::localTimeStamp(st.st_mtim.tv_sec, when);
    out.day = when.day;
    out.month = when.month;
    out.year = when.year;
    out.hour = when.hour;
    out.minute = when.minute;
    out.second = when.second;
    out.size = static_cast<uint32_t>(static_cast<uint64_t>(st.st_size));  // low 32 bits
    out.device = static_cast<uint64_t>(st.st_dev);
  }
  out.attributes = attributes;
  size_t keep = std::min(name.size(), ENTRY_NAME_LIMIT);
  std::memcpy(out.name, name.data(), keep);
  out.name[keep] = '\0';
  return true;
}

bool admitted(uint32_t mask, uint32_t attributes) {
  if ((attributes & ATTR_DIRECTORY) && !(mask & ATTR_DIRECTORY)) return false;
  if ((attributes & ATTR_HIDDEN) && !(mask & ATTR_HIDDEN)) return false;
  if ((attributes & ATTR_SYSTEM) && !(mask & ATTR_SYSTEM)) return false;
  return true;
}

// File systems with nothing of a user's on them, left out of walk mode "*".
bool isPseudoFileSystem(std::string_view type) {
  static const std::set<std::string_view> pseudo = {
      "autofs",    "binfmt_misc", "bpf",      "cgroup",   "cgroup2",   "configfs",   "debugfs",
      "devpts",    "devtmpfs",    "efivarfs", "fusectl",  "hugetlbfs", "mqueue",     "nsfs",
      "overlay",   "proc",        "pstore",   "ramfs",    "rpc_pipefs", "securityfs", "selinuxfs",
      "sysfs",     "tmpfs",       "tracefs",  "devfs",    "fdescfs",   "procfs",     "linprocfs",
      "squashfs",  "iso9660",     "udf",      "nfsd",     "fuse.lxcfs",
      "fuse.gvfsd-fuse", "fuse.portal", "fuse.snapfuse"};
  return pseudo.count(type) != 0;
}

// Undoes the octal escapes (\040 for a space) of a mount table field.
std::string unescapeMountField(std::string_view field) {
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size() && field[i + 1] >= '0' && field[i + 1] <= '3' &&
        field[i + 2] >= '0' && field[i + 2] <= '7' && field[i + 3] >= '0' && field[i + 3] <= '7') {
      out.push_back(static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0')));
      i += 3;
    } else {
      out.push_back(field[i]);
    }
  }
  return out;
}

struct MountLine {
  std::string root;  // the part of its file system a mount shows ("/" for the whole)
  std::string mount_point;
  std::string type;
};

std::vector<MountLine> readMountInfo() {
  std::vector<MountLine> lines;
  FILE* table = std::fopen("/proc/self/mountinfo", "re");
  if (table != nullptr) {
    char* line = nullptr;
    size_t capacity = 0;
    ssize_t length;
    while ((length = getline(&line, &capacity, table)) > 0) {
      std::string_view text(line, static_cast<size_t>(length));
      if (text.back() == '\n') text.remove_suffix(1);
      std::vector<std::string_view> fields;
      size_t i = 0;
      while (i < text.size()) {
        size_t j = text.find(' ', i);
        if (j == std::string_view::npos) j = text.size();
        if (j > i) fields.push_back(text.substr(i, j - i));
        i = j + 1;
      }
      // id parent major:minor root mount-point options [optional...] - type source ...
      auto dash = std::find(fields.begin(), fields.end(), std::string_view("-"));
      if (fields.size() < 5 || dash == fields.end() || dash + 1 == fields.end()) continue;
      lines.push_back({unescapeMountField(fields[3]), unescapeMountField(fields[4]), std::string(*(dash + 1))});
    }
    std::free(line);
    std::fclose(table);
    return lines;
  }
  table = setmntent("/proc/self/mounts", "re");
  if (table != nullptr) {
    struct mntent entry {};
    char buffer[4096];
    while (getmntent_r(table, &entry, buffer, sizeof buffer) != nullptr) {
      lines.push_back({"/", entry.mnt_dir, entry.mnt_type});
    }
    endmntent(table);
  }
  return lines;
}

}  // namespace

int findFirst(const char* pattern, FindHandlePtr& handle, uint32_t mask, DirEntry& entry) {
  handle.reset();
  std::string_view whole(pattern != nullptr ? pattern : "");
  size_t slash = whole.rfind('/');
  std::string dir = slash == std::string_view::npos ? std::string(".")
                    : slash == 0                     ? std::string("/")
                                                     : std::string(whole.substr(0, slash));
  std::string_view name_pattern = slash == std::string_view::npos ? whole : whole.substr(slash + 1);
  for (;;) {
    FindHandlePtr fresh(std::make_unique<FindHandle>().release());
    fresh->mask = mask;
    uint32_t error = 0;
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK);
    if (fd >= 0) {
      fresh->dir = fdopendir(fd);
      if (fresh->dir == nullptr) {
        error = static_cast<uint32_t>(errno);
        close(fd);
      }
    } else {
      error = static_cast<uint32_t>(errno);
    }
    if (fresh->dir != nullptr && (name_pattern.empty() || readMatches(*fresh, name_pattern, error))) {
      handle = std::move(fresh);
      return findNext(*handle, entry);
    }
    PlatformErrorArgs args;
    args.path = pattern;
    if (!failureWantsRepeat(OP_FIND_FIRST, args, error)) return -1;
  }
}

int findNext(FindHandle& handle, DirEntry& entry) {
  while (handle.next < handle.names.size()) {
    const std::string& name = handle.names[handle.next++];
    if (describe(handle, name, entry) && admitted(handle.mask, entry.attributes)) return 0;
  }
  return 1;
}

void findClose(FindHandlePtr& handle) { handle.reset(); }

std::vector<WalkRoot> listWalkRoots() {
  struct Candidate {
    WalkRoot root;
    bool whole;  // shows its whole file system, not a bind of a part
  };
  std::vector<Candidate> chosen;
  for (const MountLine& line : readMountInfo()) {
    if (line.mount_point.empty() || line.mount_point.front() != '/') continue;
    if (isPseudoFileSystem(line.type)) continue;
    struct stat st {};
    if (stat(line.mount_point.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    Candidate c{{line.mount_point, static_cast<uint64_t>(st.st_dev)}, line.root == "/"};
    auto same = std::find_if(chosen.begin(), chosen.end(),
                             [&](const Candidate& o) { return o.root.device == c.root.device; });
    if (same == chosen.end()) {
      chosen.push_back(std::move(c));
    } else if ((c.whole && !same->whole) ||
               (c.whole == same->whole && c.root.path.size() < same->root.path.size())) {
      *same = std::move(c);  // one root per device: the whole view, else the shortest
    }
  }
  std::vector<WalkRoot> roots;
  for (Candidate& c : chosen) roots.push_back(std::move(c.root));
  if (roots.empty()) roots.push_back({"/", deviceOf("/")});
  std::sort(roots.begin(), roots.end(), [](const WalkRoot& a, const WalkRoot& b) { return a.path < b.path; });
  return roots;
}

uint64_t deviceOf(const char* path) {
  struct stat st {};
  if (path == nullptr || stat(path, &st) != 0) return 0;
  return static_cast<uint64_t>(st.st_dev);
}

}  // namespace kv
