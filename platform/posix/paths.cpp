// Path text work in the POSIX form: "/" is the only separator, there are no
// drives, and "." and ".." are resolved as text, never by asking the file
// system. Only fullPath consults the system, for the current directory.
#include <cerrno>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"
#include "platform/platform_internal.h"

namespace kv {
namespace {

constexpr char SEP = '/';

}  // namespace

char pathSeparator() { return SEP; }

bool isPathSeparator(char c) { return c == SEP; }

size_t pathNameStart(std::string_view path) {
  const size_t slash = path.rfind(SEP);
  return slash == std::string_view::npos ? 0 : slash + 1;
}

bool needsSeparator(std::string_view dir) { return !dir.empty() && dir.back() != SEP; }

// Names here are case-sensitive: two spellings name two places.
bool samePath(std::string_view a, std::string_view b) { return a == b; }

std::string_view shownDirectory(std::string_view dir) {
  if (dir.size() > 1 && dir.back() == SEP) dir.remove_suffix(1);
  return dir;
}

size_t platform_detail::driveLength(std::string_view) { return 0; }  // no drives on this system

uint32_t platform_detail::nameTooLongError() { return ENAMETOOLONG; }

std::string joinPath(std::string_view dir, std::string_view name, size_t size) {
  std::string out(dir);
  if (!out.empty() && out.back() != SEP) out.push_back(SEP);
  if (!name.empty() && name.front() == SEP) name.remove_prefix(1);
  out.append(name);
  return platform_detail::cutPathResult(std::move(out), size, ENAMETOOLONG);
}

bool fullPath(std::string_view path, std::string& out, size_t size) {
  PathParts p = parsePath(path);
  std::string_view text = path.substr(p.start, p.end - p.start);
  std::string base;
  if (text.empty() || text.front() != SEP) {
    for (;;) {
      uint32_t error = 0;
      if (platform_detail::currentDirectory(base, error)) break;
      PlatformErrorArgs args;  // the one "drive" of this system: number 0
      if (!platform_detail::failureWantsRepeat(OP_GET_DRIVE_DIRECTORY, args, error)) return false;
    }
  }
  // Components of the current directory (when relative) and of the path,
  // with "." dropped, ".." taking back the component before it (never past
  // the root) and empty components from repeated separators dropped.
  std::vector<std::string_view> parts;
  auto add = [&parts](std::string_view from) {
    size_t i = 0;
    while (i <= from.size()) {
      size_t next = from.find(SEP, i);
      if (next == std::string_view::npos) next = from.size();
      std::string_view part = from.substr(i, next - i);
      if (part == "..") {
        if (!parts.empty()) parts.pop_back();
      } else if (!part.empty() && part != ".") {
        parts.push_back(part);
      }
      i = next + 1;
    }
  };
  add(base);
  add(text);
  std::string result;
  for (std::string_view part : parts) {
    result.push_back(SEP);
    result.append(part);
  }
  if (result.empty()) result.push_back(SEP);
  out = platform_detail::cutPathResult(std::move(result), size, ENAMETOOLONG);
  return true;
}

}  // namespace kv
