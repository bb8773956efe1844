// Name matching and ordering shared by directory listings and by look-ups
// of data file names, which ignore letter case on every system, and the
// split of a name from its extension, which is the same on every system.
#include <algorithm>

#include "platform/platform_internal.h"

namespace kv::platform_detail {
namespace {

unsigned char fold(char c) {
  auto u = static_cast<unsigned char>(c);
  return (u >= 'A' && u <= 'Z') ? static_cast<unsigned char>(u - 'A' + 'a') : u;
}

}  // namespace

bool hasWildcards(std::string_view pattern) {
  return pattern.find_first_of("*?") != std::string_view::npos;
}

bool equalIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

bool nameLess(std::string_view a, std::string_view b) {
  // Letters are compared as capitals, as the system the data files come from
  // orders its directories ("_" after the letters).
  auto upper = [](char c) {
    auto u = static_cast<unsigned char>(c);
    return (u >= 'a' && u <= 'z') ? static_cast<unsigned char>(u - 'a' + 'A') : u;
  };
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    unsigned char x = upper(a[i]), y = upper(b[i]);
    if (x != y) return x < y;
  }
  if (a.size() != b.size()) return a.size() < b.size();
  return a < b;
}

bool wildcardMatch(std::string_view name, std::string_view pattern) {
  // A final ".*" may also match nothing, so "*.*" takes names without a dot.
  if (pattern.size() >= 2 && pattern.substr(pattern.size() - 2) == ".*" &&
      wildcardMatch(name, pattern.substr(0, pattern.size() - 2))) {
    return true;
  }
  // Iterative match with one back-track point for the latest "*": linear in
  // practice and never worse than |name| * |pattern|.
  size_t n = 0, p = 0;
  size_t star_p = std::string_view::npos, star_n = 0;
  while (n < name.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star_p = p++;
      star_n = n;
    } else if (p < pattern.size() && (pattern[p] == '?' || fold(pattern[p]) == fold(name[n]))) {
      ++p;
      ++n;
    } else if (star_p != std::string_view::npos) {
      p = star_p + 1;
      n = ++star_n;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

void splitName(std::string_view path, PathParts& parts) {
  const std::string_view name = path.substr(parts.dir_end, parts.end - parts.dir_end);
  parts.ext_start = parts.end;
  if (name == "." || name == "..") {
    parts.dir_end = parts.end;  // a lone dot component belongs to the directory
  } else if (name.starts_with("..")) {
    // no extension
  } else if (name.starts_with(".")) {
    // A leading-dot name has no extension, except at the very start of the
    // path, where the text from the dot on is the extension.
    if (parts.dir_end == parts.start) parts.ext_start = parts.dir_end;
  } else {
    const size_t dot = name.rfind('.');
    if (dot != std::string_view::npos) parts.ext_start = parts.dir_end + dot;
  }
}

}  // namespace kv::platform_detail

namespace kv {

int findFirst(const char* pattern, FindHandlePtr& handle, uint32_t mask, DirEntry& entry, ListingMemo* memo) {
  handle.reset();
  FindHandlePtr fresh;
  const int rc = platform_detail::attemptAsking(OP_FIND_FIRST, platform_detail::pathArgs(pattern), [&](uint32_t& error) {
    return platform_detail::startListing(pattern, mask, memo, fresh, error);
  });
  if (rc != 0) return -1;
  handle = std::move(fresh);
  return findNext(*handle, entry);
}

PathParts parsePath(std::string_view path) {
  PathParts parts;
  const size_t start = path.find_first_not_of(' ');
  if (start == std::string_view::npos) {
    parts.start = parts.drive_end = parts.dir_end = parts.ext_start = parts.end = path.size();
    return parts;
  }
  const size_t end = path.find_last_not_of(' ') + 1;
  const std::string_view text = path.substr(start, end - start);
  const size_t drive_end = start + platform_detail::driveLength(text);
  size_t dir_end = end;
  while (dir_end > drive_end && !isPathSeparator(path[dir_end - 1])) --dir_end;
  parts.start = start;
  parts.drive_end = drive_end;
  parts.dir_end = dir_end;
  parts.end = end;
  platform_detail::splitName(path, parts);
  return parts;
}

std::string selectPathParts(std::string_view path, unsigned selection, size_t size) {
  const PathParts p = parsePath(path);
  std::string out;
  if (selection & PATH_DRIVE) out.append(path.substr(p.start, p.drive_end - p.start));
  if (selection & PATH_DIR) {
    std::string_view dir = path.substr(p.drive_end, p.dir_end - p.drive_end);
    // The directory alone is shown without its trailing separator, unless
    // it is only that separator.
    const bool dir_alone = (selection & (PATH_NAME | PATH_EXT)) == 0;
    if (dir_alone && dir.size() > 1 && isPathSeparator(dir.back())) dir.remove_suffix(1);
    out.append(dir);
  }
  if (selection & PATH_NAME) out.append(path.substr(p.dir_end, p.ext_start - p.dir_end));
  if (selection & PATH_EXT) out.append(path.substr(p.ext_start, p.end - p.ext_start));
  return platform_detail::cutPathResult(std::move(out), size, platform_detail::nameTooLongError());
}

}  // namespace kv
