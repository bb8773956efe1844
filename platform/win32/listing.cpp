// Directory listing and walk roots on Windows.
//
// A listing asks the system for every entry that matches the pattern
// (FindFirstFileA, FindNextFileA), keeps those whose long names match it
// (the system also matches the short 8.3 names, which no other system has)
// and hands them out sorted by name ignoring letter case, then by bytes: the
// order of the listings on every system, so that a tree is reported the
// same everywhere. A directory that is a reparse point (a junction or a
// symbolic link) carries the system attribute instead of the directory
// attribute: a walk never enters it, so it cannot loop.
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"
#include "platform/platform_internal.h"
#include "platform/win32/win32.h"

namespace kv {

struct FindHandle {
  uint32_t mask = 0;
  std::vector<DirEntry> entries;
  size_t next = 0;
};

void FindHandleDeleter::operator()(FindHandle* handle) const { std::default_delete<FindHandle>()(handle); }

// A listing memo keeps nothing here: the system filters a listing by its
// pattern itself (on a network share, the server), so a listing never reads
// more of a directory than its matches, and a directory's last write time
// does not change when one of its files does, which a kept listing's sizes
// and times would miss. Every listing asks the system.
struct ListingMemoState {};

void ListingMemoStateDeleter::operator()(ListingMemoState* state) const {
  std::default_delete<ListingMemoState>()(state);
}

namespace win32 {

bool localTimeOf(const FILETIME& utc, TimeStamp& out) {
  FILETIME local{};
  SYSTEMTIME parts{};
  if (!FileTimeToLocalFileTime(&utc, &local) || !FileTimeToSystemTime(&local, &parts)) return false;
  out.day = parts.wDay;
  out.month = parts.wMonth;
  out.year = parts.wYear;
  out.hour = parts.wHour;
  out.minute = parts.wMinute;
  out.second = parts.wSecond;
  return true;
}

}  // namespace win32

namespace {

using platform_detail::admitted;
using platform_detail::failureWantsRepeat;
using platform_detail::hasWildcards;
using platform_detail::nameLess;
using platform_detail::wildcardMatch;

constexpr uint32_t CARRIED_ATTRIBUTES = ATTR_READONLY | ATTR_HIDDEN | ATTR_SYSTEM | ATTR_DIRECTORY | ATTR_ARCHIVE;

// Closes a system search handle once.
struct SearchCloser {
  void operator()(void* handle) const { FindClose(static_cast<HANDLE>(handle)); }
};
using SearchHandle = std::unique_ptr<void, SearchCloser>;

DirEntry describe(const WIN32_FIND_DATAA& found) {
  DirEntry out;
  TimeStamp when;
  if (win32::localTimeOf(found.ftLastWriteTime, when)) platform_detail::setEntryTime(out, when);
  out.size = found.nFileSizeLow;  // low 32 bits
  uint32_t attributes = found.dwFileAttributes & CARRIED_ATTRIBUTES;
  if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) && (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT))
    attributes = (attributes & ~ATTR_DIRECTORY) | ATTR_SYSTEM;
  out.attributes = attributes;
  platform_detail::setEntryName(out, found.cFileName);
  return out;
}


// Reads every entry matching `pattern`. 0 some or none read; -1 failure with `error`.
int readMatches(const char* pattern, FindHandle& handle, uint32_t& error) {
  std::string_view whole(pattern);
  const std::string_view name_pattern = whole.substr(pathNameStart(whole));
  if (name_pattern.empty()) return 0;  // a directory's own name lists nothing
  const bool filter = hasWildcards(name_pattern);
  WIN32_FIND_DATAA found{};
  SearchHandle search(FindFirstFileA(pattern, &found));
  if (search.get() == INVALID_HANDLE_VALUE) {
    search.release();
    error = win32::systemError();
    return (error == ERROR_FILE_NOT_FOUND || error == ERROR_NO_MORE_FILES) ? 0 : -1;
  }
  for (;;) {
    const std::string_view name(found.cFileName);
    if (name != "." && name != ".." && (!filter || wildcardMatch(name, name_pattern))) {
      handle.entries.push_back(describe(found));
    }
    if (!FindNextFileA(search.get(), &found)) {
      error = win32::systemError();
      if (error != ERROR_NO_MORE_FILES) return -1;
      break;
    }
  }
  std::sort(handle.entries.begin(), handle.entries.end(),
            [](const DirEntry& a, const DirEntry& b) { return nameLess(a.name, b.name); });
  return 0;
}

}  // namespace

bool platform_detail::startListing(const char* pattern, uint32_t mask, ListingMemo* memo, FindHandlePtr& out,
                                   uint32_t& error) {
  if (memo != nullptr) ++memo->readings;
  out.reset(std::make_unique<FindHandle>().release());
  out->mask = mask;
  error = ERROR_INVALID_PARAMETER;
  return pattern != nullptr && readMatches(pattern, *out, error) == 0;
}

int findNext(FindHandle& handle, DirEntry& entry) {
  // The entries were described as they were listed.
  for (; handle.next < handle.entries.size(); ++handle.next) {
    if (!admitted(handle.mask, handle.entries[handle.next].attributes)) continue;
    entry = handle.entries[handle.next++];
    return 0;
  }
  return 1;
}

void findClose(FindHandlePtr& handle) { handle.reset(); }

std::vector<WalkRoot> listWalkRoots() {
  // Every fixed and network drive, from its root, in drive order.
  std::vector<WalkRoot> roots;
  DWORD drives = 0;
  for (;;) {
    drives = GetLogicalDrives();
    if (drives != 0) break;
    PlatformErrorArgs args;
    args.drive = 1;
    if (!failureWantsRepeat(OP_LIST_DRIVES, args, win32::systemError())) return roots;
  }
  for (int d = 0; d < 26; ++d) {
    if ((drives & (DWORD{1} << d)) == 0) continue;
    const char root[] = {char('A' + d), ':', '\\', '\0'};
    const UINT type = GetDriveTypeA(root);
    if (type == DRIVE_FIXED || type == DRIVE_REMOTE) roots.push_back({root, 0});
  }
  return roots;
}

uint64_t deviceOf(const char*) { return 0; }  // a walk from a drive's root stays on it

}  // namespace kv
