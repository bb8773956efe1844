// Questions about paths on POSIX, where names are case-sensitive and the
// data files' names are not: whether a path exists or names a regular file,
// which file it is, and how its last part is spelt on disk.
#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <string_view>

#include "platform/platform.h"
#include "platform/platform_internal.h"

namespace kv {
namespace {

using platform_detail::failureWantsRepeat;
using platform_detail::pathArgs;

// stat of `path`, or of the entry that spells its last part in another case.
bool statIgnoringCase(const char* path, struct stat& st, uint32_t& error) {
  if (path == nullptr) {
    error = EFAULT;
    return false;
  }
  if (stat(path, &st) == 0) return true;
  error = static_cast<uint32_t>(errno);
  std::string other;
  if (error == ENOENT && platform_detail::resolveNameIgnoringCase(path, other, &error)) {
    if (stat(other.c_str(), &st) == 0) return true;
    error = static_cast<uint32_t>(errno);
  }
  return false;
}

}  // namespace


int pathExists(const char* path, int* is_directory) {
  for (;;) {
    struct stat st {};
    uint32_t error = 0;
    if (statIgnoringCase(path, st, error)) {
      if (is_directory != nullptr) *is_directory = S_ISDIR(st.st_mode) ? 1 : 0;
      return 0;
    }
    if (!failureWantsRepeat(OP_PATH_EXISTS, pathArgs(path), error)) return 1;
  }
}

int isFileMissing(const char* path) {
  for (;;) {
    struct stat st {};
    uint32_t error = 0;
    // Only a regular file counts: a directory, device or FIFO is never opened.
    if (statIgnoringCase(path, st, error)) return S_ISREG(st.st_mode) ? 0 : 1;
    if (!failureWantsRepeat(OP_IS_FILE_MISSING, pathArgs(path), error)) return 1;
  }
}

bool pathIdentity(const char* path, FileIdentity& out, ListingMemo* memo) {
  if (path == nullptr) return false;
  struct stat st {};
  if (lstat(path, &st) != 0) {
    std::string other;
    if (errno != ENOENT) return false;
    const bool resolved = platform_detail::resolveNameIgnoringCase(path, other, nullptr, memo);
    if (!resolved || lstat(other.c_str(), &st) != 0) return false;
  }
  out = {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
  return true;
}

int storedSpelling(const char* path, std::string& out, ListingMemo* memo) {
  for (;;) {
    uint32_t error = EFAULT;
    if (path != nullptr) {
      struct stat st {};
      if (lstat(path, &st) == 0) {
        out = path;
        return 0;
      }
      error = static_cast<uint32_t>(errno);
      if (error == ENOENT) {
        error = 0;
        std::string other;
        if (platform_detail::resolveNameIgnoringCase(path, other, &error, memo)) {
          out = std::move(other);
          return 0;
        }
        if (error == 0) {
          out = path;
          return 0;
        }
      } else if (error == ENOTDIR || error == EACCES || error == ENAMETOOLONG || error == ELOOP) {
        out = path;  // nothing to look for: whoever uses the path meets the refusal
        return 0;
      }
    }
    PlatformErrorArgs args = pathArgs(path);
    if (!failureWantsRepeat(OP_FIND_FIRST, args, error)) return -1;
  }
}

}  // namespace kv
