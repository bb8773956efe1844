// Directory listing and walk roots on POSIX.
//
// A listing reads the whole directory once, keeps the names that match the
// pattern and hands them out sorted by name ignoring letter case (then by
// bytes), so every run sees a tree in the same order. Each entry is
// examined only when it is handed out. Symbolic links are never followed
// into directories: a link to a directory, a dangling link and anything that
// is neither a regular file nor a directory carry the system attribute.
//
// A listing through a memo reads every name of the directory, sorted, and
// keeps them in the memo with the directory's status; the next listing
// through it picks its matches from the kept names instead of reading the
// directory again, while they are known to be the directory's names. Only
// the names are kept: each entry is still examined when it is handed out,
// so its attributes, size and time are those of the moment, as without a
// memo. Each listing asks for the directory's status once (the same device
// and inode, or the directory is read again), and then:
// - On a local file system, the names are known through a watch (inotify)
//   set on the directory before it was read: every name made, removed or
//   moved since is applied to the kept names. The run's own lock files come
//   and go in the directory as each company is checked; with the status
//   alone every one of them would have the directory read again.
// - Elsewhere (a network file system, whose server may see changes this
//   system never hears of, or no watch to be had), the directory must have
//   the same modification and change times, to the nanosecond, and size.
//   A directory whose modification time is within SETTLING_SECONDS of the
//   clock when it is read is then not kept at all: a file system stamps times from a
//   clock that advances in ticks, and a name added in the same tick as the
//   change before it would leave the times as they were (the rule by which
//   a version control index distrusts a file changed as its entry was
//   written).
#include <dirent.h>
#include <fcntl.h>
#include <mntent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"
#include "platform/platform_internal.h"
#include "platform/posix/directory_watch.h"
#include "platform/posix/posix_internal.h"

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

// The last reading of a directory through a memo: its status then, and
// every name in it but "." and "..", sorted as listings hand them out; where
// the system reports the directory's changes as they are made, the watch
// that reports them, set before the names were read.
struct ListingMemoState {
  dev_t device = 0;
  ino_t inode = 0;
  timespec modified{};
  timespec changed{};
  off_t size = 0;
  std::vector<std::string> names;
  int changes = -1;  // inotify instance watching the directory, -1 none

  ListingMemoState() = default;
  ListingMemoState(const ListingMemoState&) = delete;
  ListingMemoState& operator=(const ListingMemoState&) = delete;
  ~ListingMemoState() {
    if (changes >= 0) close(changes);
  }
};

void ListingMemoStateDeleter::operator()(ListingMemoState* state) const {
  std::default_delete<ListingMemoState>()(state);
}

namespace {

using platform_detail::admitted;
using platform_detail::equalIgnoringCase;
using platform_detail::failureWantsRepeat;
using platform_detail::hasWildcards;
using platform_detail::nameLess;
using platform_detail::wildcardMatch;


// A directory changed this recently may change again without its times
// changing: it is not kept in a memo that has no watch.
constexpr time_t SETTLING_SECONDS = 2;

bool sameTime(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

// Whether the directory whose status is `st` is the one `last` read.
bool sameDirectory(const ListingMemoState& last, const struct stat& st) {
  return last.device == st.st_dev && last.inode == st.st_ino;
}

// Whether it is also as it was then, as far as its status tells.
bool unchangedSince(const ListingMemoState& last, const struct stat& st) {
  return sameDirectory(last, st) && sameTime(last.modified, st.st_mtim) && sameTime(last.changed, st.st_ctim) &&
         last.size == st.st_size;
}

void keepStatus(ListingMemoState& state, const struct stat& st) {
  state.device = st.st_dev;
  state.inode = st.st_ino;
  state.modified = st.st_mtim;
  state.changed = st.st_ctim;
  state.size = st.st_size;
}

// Whether the directory's modification time is far enough behind the clock
// (and not ahead of it) that any later change of its names gives it
// another. (A change of names sets both times; the modification time alone
// may also have been set back by hand, which leaves it as settled as any.)
bool settled(const struct stat& st) {
  timespec now{};
  if (clock_gettime(CLOCK_REALTIME, &now) != 0) return false;
  return st.st_mtim.tv_sec <= now.tv_sec && now.tv_sec - st.st_mtim.tv_sec >= SETTLING_SECONDS;
}

// Reads every name of `dir` but "." and "..", sorted as listings hand
// them out. False with `error` when the reading failed.
bool readAllNames(DIR* dir, std::vector<std::string>& names, uint32_t& error) {
  errno = 0;
  while (const dirent* entry = readdir(dir)) {
    std::string_view name(entry->d_name);
    if (name != "." && name != "..") names.emplace_back(name);
    errno = 0;
  }
  if (errno != 0) {
    error = static_cast<uint32_t>(errno);
    return false;
  }
  std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) { return nameLess(a, b); });
  return true;
}

// Compares the first characters of `name` with `prefix`, letters as
// capitals, as nameLess orders names: negative, 0 (name begins with it) or
// positive. Names sorted by nameLess give a rising answer, so the names
// that begin with a prefix stand together.
int comparePrefix(std::string_view name, std::string_view prefix) {
  auto upper = [](char c) {
    auto u = static_cast<unsigned char>(c);
    return (u >= 'a' && u <= 'z') ? static_cast<unsigned char>(u - 'a' + 'A') : u;
  };
  const size_t n = std::min(name.size(), prefix.size());
  for (size_t i = 0; i < n; ++i) {
    const unsigned char x = upper(name[i]), y = upper(prefix[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  return name.size() < prefix.size() ? -1 : 0;
}

// Picks the names of `sorted` that match `pattern` (already in order), or
// for a pattern without wildcards the one name it finds: the exact
// spelling, else the first in byte order of those equal to it ignoring case.
void pickMatches(const std::vector<std::string>& sorted, std::string_view pattern, bool exact_lookup,
                 std::vector<std::string>& out) {
  // Every match begins with the pattern's part before its first wildcard
  // (of the pattern without a final ".*", which may match nothing).
  const std::string_view base = pattern.ends_with(".*") ? pattern.substr(0, pattern.size() - 2) : pattern;
  const std::string_view prefix = base.substr(0, std::min(base.find_first_of("*?"), base.size()));
  auto first = std::partition_point(sorted.begin(), sorted.end(),
                                    [&](const std::string& name) { return comparePrefix(name, prefix) < 0; });
  auto last = std::partition_point(first, sorted.end(),
                                   [&](const std::string& name) { return comparePrefix(name, prefix) == 0; });
  for (auto it = first; it != last; ++it) {
    if (exact_lookup) {
      if (!equalIgnoringCase(*it, pattern)) continue;
      if (out.empty()) {
        out.push_back(*it);
      } else if (out.front() != pattern && (*it == pattern || *it < out.front())) {
        out.front() = *it;
      }
    } else if (wildcardMatch(*it, pattern)) {
      out.push_back(*it);
    }
  }
}

// The names of the directory open as `dir`, as they are now, from `memo`
// when it holds them (brought up to date by its watch, or unchanged by
// the status), else read and kept there for the next listing. Null with
// `error` when the reading failed; the names may be in `fresh` instead of
// the memo when they cannot be kept.
const std::vector<std::string>* currentNames(DIR* dir, ListingMemo& memo, std::vector<std::string>& fresh,
                                             uint32_t& error) {
  const int dir_fd = dirfd(dir);
  struct stat st {};
  const bool known = fstat(dir_fd, &st) == 0;
  if (ListingMemoState* last = memo.state.get(); known && last != nullptr && sameDirectory(*last, st)) {
    if (last->changes >= 0 ? posix_watch::followChanges(last->changes, last->names) : unchangedSince(*last, st)) {
      keepStatus(*last, st);
      return &last->names;
    }
  }
  memo.state.reset();
  ++memo.readings;
  auto kept = std::make_unique<ListingMemoState>();
  // The watch is set before the reading, so that no change is missed.
  if (known && memo.watch_changes) kept->changes = posix_watch::watchChanges(dir_fd);
  if (!readAllNames(dir, kept->names, error)) return nullptr;
  if (!known || (kept->changes < 0 && !settled(st))) {
    fresh = std::move(kept->names);
    return &fresh;
  }
  keepStatus(*kept, st);
  memo.state.reset(kept.release());
  return &memo.state->names;
}

// Finds the names of `handle.dir` that match `pattern` among the
// directory's names as `memo` gives them.
bool memoMatches(FindHandle& handle, std::string_view pattern, bool exact_lookup, ListingMemo& memo,
                 uint32_t& error) {
  std::vector<std::string> fresh;
  const std::vector<std::string>* names = currentNames(handle.dir, memo, fresh, error);
  if (names == nullptr) return false;
  pickMatches(*names, pattern, exact_lookup, handle.names);
  return true;
}

// Reads the names of `dir` that match `pattern`. For a pattern without
// wildcards only one name is kept: the exact spelling, else the first in
// byte order of the names that equal it ignoring case.
bool readMatches(FindHandle& handle, std::string_view pattern, uint32_t& error, ListingMemo* memo) {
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
  if (memo != nullptr) return memoMatches(handle, pattern, exact_lookup, *memo, error);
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
    platform_detail::setEntryTime(out, when);
    out.size = static_cast<uint32_t>(static_cast<uint64_t>(st.st_size));  // low 32 bits
    out.device = static_cast<uint64_t>(st.st_dev);
  }
  out.attributes = attributes;
  platform_detail::setEntryName(out, name);
  return true;
}


// File systems with nothing of a user's on them, left out of walk mode "*":
// a constant table of names, in read-only memory.
constexpr size_t PSEUDO_NAME_SIZE = 16;
constexpr char PSEUDO_FILE_SYSTEMS[][PSEUDO_NAME_SIZE] = {
    "autofs",    "binfmt_misc", "bpf",      "cgroup",   "cgroup2",   "configfs",   "debugfs",
    "devpts",    "devtmpfs",    "efivarfs", "fusectl",  "hugetlbfs", "mqueue",     "nsfs",
    "overlay",   "proc",        "pstore",   "ramfs",    "rpc_pipefs", "securityfs", "selinuxfs",
    "sysfs",     "tmpfs",       "tracefs",  "devfs",    "fdescfs",   "procfs",     "linprocfs",
    "squashfs",  "iso9660",     "udf",      "nfsd",     "fuse.lxcfs",
    "fuse.gvfsd-fuse", "fuse.portal", "fuse.snapfuse"};

bool isPseudoFileSystem(std::string_view type) {
  for (const char* name : PSEUDO_FILE_SYSTEMS)
    if (type == name) return true;
  return false;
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

}  // namespace

std::vector<std::string> platform_detail::readLines(const std::string& path) {
  std::vector<std::string> lines;
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "re"), std::fclose);
  if (file == nullptr) return lines;
  char* line = nullptr;
  size_t capacity = 0;
  ssize_t length;
  while ((length = getline(&line, &capacity, file.get())) > 0) {
    std::string_view text(line, size_t(length));
    if (text.back() == '\n') text.remove_suffix(1);
    lines.emplace_back(text);
  }
  std::free(line);
  return lines;
}

std::vector<std::string_view> platform_detail::fieldsOf(std::string_view line) {
  std::vector<std::string_view> fields;
  size_t i = 0;
  while (i < line.size()) {
    size_t j = line.find(' ', i);
    if (j == std::string_view::npos) j = line.size();
    if (j > i) fields.push_back(line.substr(i, j - i));
    i = j + 1;
  }
  return fields;
}

std::vector<platform_detail::MountLine> platform_detail::readMountInfo(const std::string& root) {
  std::vector<MountLine> mounts;
  for (const std::string& line : readLines(root + "/proc/self/mountinfo")) {
    const std::vector<std::string_view> fields = fieldsOf(line);
    // id parent major:minor root mount-point options [optional...] - type source ...
    auto dash = std::find(fields.begin(), fields.end(), std::string_view("-"));
    if (fields.size() < 5 || dash == fields.end() || dash + 1 == fields.end()) continue;
    mounts.push_back({unescapeMountField(fields[3]), unescapeMountField(fields[4]), std::string(*(dash + 1))});
  }
  if (!mounts.empty()) return mounts;
  if (FILE* table = setmntent((root + "/proc/self/mounts").c_str(), "re"); table != nullptr) {
    struct mntent entry {};
    char buffer[4096];
    while (getmntent_r(table, &entry, buffer, sizeof buffer) != nullptr) {
      mounts.push_back({"/", entry.mnt_dir, entry.mnt_type});
    }
    endmntent(table);
  }
  return mounts;
}


namespace platform_detail {

bool resolveNameIgnoringCase(const char* path, std::string& resolved, uint32_t* error, ListingMemo* memo) {
  std::string_view whole(path);
  size_t slash = whole.rfind('/');
  std::string_view name = slash == std::string_view::npos ? whole : whole.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return false;
  std::string dir = slash == std::string_view::npos ? std::string(".")
                    : slash == 0                     ? std::string("/")
                                                     : std::string(whole.substr(0, slash));
  DIR* listing = opendir(dir.c_str());
  if (listing == nullptr) {
    // A directory that is not there holds no other spelling; one that
    // cannot be read (no descriptor left, say) is a failure of its own.
    if (error != nullptr && errno != ENOENT && errno != ENOTDIR) *error = static_cast<uint32_t>(errno);
    return false;
  }
  // The exact spelling if it is listed (then there is nothing to resolve),
  // else the first in byte order of the names equal to it ignoring case.
  std::vector<std::string> found;
  if (memo != nullptr) {
    std::vector<std::string> fresh;
    uint32_t reading_error = 0;  // a reading cut short finds what it read, as without a memo
    if (const std::vector<std::string>* names = currentNames(listing, *memo, fresh, reading_error))
      pickMatches(*names, name, true, found);
  } else {
    while (const dirent* entry = readdir(listing)) {
      std::string_view candidate(entry->d_name);
      if (!equalIgnoringCase(candidate, name)) continue;
      if (found.empty()) {
        found.emplace_back(candidate);
      } else if (found.front() != name && (candidate == name || candidate < found.front())) {
        found.front().assign(candidate);
      }
    }
  }
  closedir(listing);
  if (found.empty() || found.front() == name) return false;
  resolved.assign(slash == std::string_view::npos ? std::string_view() : whole.substr(0, slash + 1));
  resolved.append(found.front());
  return true;
}

}  // namespace platform_detail

bool platform_detail::startListing(const char* pattern, uint32_t mask, ListingMemo* memo, FindHandlePtr& out,
                                   uint32_t& error) {
  std::string_view whole(pattern != nullptr ? pattern : "");
  size_t slash = whole.rfind('/');
  std::string dir = slash == std::string_view::npos ? std::string(".")
                    : slash == 0                     ? std::string("/")
                                                     : std::string(whole.substr(0, slash));
  std::string_view name_pattern = slash == std::string_view::npos ? whole : whole.substr(slash + 1);
  out.reset(std::make_unique<FindHandle>().release());
  out->mask = mask;
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    error = static_cast<uint32_t>(errno);
    return false;
  }
  out->dir = fdopendir(fd);
  if (out->dir == nullptr) {
    error = static_cast<uint32_t>(errno);
    close(fd);
    return false;
  }
  return name_pattern.empty() || readMatches(*out, name_pattern, error, memo);
}

int findNext(FindHandle& handle, DirEntry& entry) {
  // Each name is looked at as it is handed out, so what it is now is told.
  while (handle.next < handle.names.size()) {
    if (describe(handle, handle.names[handle.next++], entry) && admitted(handle.mask, entry.attributes)) return 0;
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
  for (const platform_detail::MountLine& line : platform_detail::readMountInfo()) {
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
