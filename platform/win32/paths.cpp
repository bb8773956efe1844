// Path text work in the Windows form: a drive ("C:"), "\" and "/" both
// separators ("\" in every path made here), and a current directory for
// each drive. Only fullPath consults the system, for the current drive and
// the current directory of a drive; everything else is plain text work.
#include <string>
#include <string_view>

#include "platform/platform.h"
#include "platform/platform_internal.h"
#include "platform/win32/win32.h"

namespace kv {
namespace {

constexpr char SEP = '\\';

bool isSep(char c) { return c == '\\' || c == '/'; }

char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// The end of the drive part of `text`: after its last ":", 0 when none.
size_t driveEnd(std::string_view text) {
  const size_t colon = text.rfind(':');
  return colon == std::string_view::npos ? 0 : colon + 1;
}

// The drive of the process's current directory (A = 1).
bool currentDrive(uint32_t& drive) {
  for (;;) {
    std::string current;
    uint32_t error = ERROR_INVALID_DRIVE;
    if (platform_detail::currentDirectory(current, error)) {
      const char letter = current.size() >= 2 && current[1] == ':' ? upper(current[0]) : '\0';
      if (letter >= 'A' && letter <= 'Z') {
        drive = static_cast<uint32_t>(letter - 'A' + 1);
        return true;
      }
      error = ERROR_INVALID_DRIVE;  // a network path has no drive
    }
    PlatformErrorArgs args;
    if (!platform_detail::failureWantsRepeat(OP_GET_CURRENT_DRIVE, args, error)) return false;
  }
}

// The current directory the system keeps for `drive`, without its "X:\"
// (empty for the root): found by making the drive current for a moment and
// making the directory of before current again, on success and failure alike.
bool driveDirectory(uint32_t drive, std::string& out) {
  for (;;) {
    uint32_t error = ERROR_INVALID_DRIVE;
    std::string before;
    if (drive >= 1 && drive <= 26 && platform_detail::currentDirectory(before, error)) {
      const char name[] = {static_cast<char>('A' + drive - 1), ':', '\0'};
      std::string there;
      bool got = false;
      if (SetCurrentDirectoryA(name)) {
        got = platform_detail::currentDirectory(there, error);
        SetCurrentDirectoryA(before.c_str());
      } else {
        error = win32::systemError();
      }
      if (got) {
        if (there.size() >= 3 && there[1] == ':' && isSep(there[2])) there.erase(0, 3);
        out = std::move(there);
        return true;
      }
    }
    PlatformErrorArgs args;
    args.drive = drive;
    if (!platform_detail::failureWantsRepeat(OP_GET_DRIVE_DIRECTORY, args, error)) return false;
  }
}

}  // namespace

char pathSeparator() { return SEP; }

bool isPathSeparator(char c) { return isSep(c); }

size_t pathNameStart(std::string_view path) {
  const size_t last = path.find_last_of("\\/:");
  return last == std::string_view::npos ? 0 : last + 1;
}

bool needsSeparator(std::string_view dir) { return !dir.empty() && !isSep(dir.back()) && dir.back() != ':'; }

bool samePath(std::string_view a, std::string_view b) { return platform_detail::equalIgnoringCase(a, b); }

std::string_view shownDirectory(std::string_view dir) {
  // A root ("C:\", "\") is a drive and one separator: it keeps it.
  if (!dir.empty() && isSep(dir.back()) && dir.size() - driveEnd(dir) > 1) dir.remove_suffix(1);
  return dir;
}

size_t platform_detail::driveLength(std::string_view text) { return driveEnd(text); }

uint32_t platform_detail::nameTooLongError() { return ERROR_FILENAME_EXCED_RANGE; }

std::string joinPath(std::string_view dir, std::string_view name, size_t size) {
  std::string out(dir);
  if (needsSeparator(out)) out.push_back(SEP);
  const PathParts p = parsePath(name);
  if (p.drive_end > p.start) name.remove_prefix(p.drive_end);  // the name's drive is left out
  if (!name.empty() && isSep(name.front())) name.remove_prefix(1);
  out.append(name);
  return platform_detail::cutPathResult(std::move(out), size, ERROR_FILENAME_EXCED_RANGE);
}

bool fullPath(std::string_view path, std::string& out, size_t size) {
  const PathParts p = parsePath(path);
  const std::string_view text = path.substr(p.start, p.end - p.start);
  // A network path (\\server\share\...) is absolute as it stands.
  if (text.size() > 2 && isSep(text[0]) && isSep(text[1]) && !isSep(text[2])) {
    out = platform_detail::cutPathResult(std::string(text), size, ERROR_FILENAME_EXCED_RANGE);
    return true;
  }
  const size_t drive_length = p.drive_end - p.start;
  uint32_t drive = 0;
  if (drive_length > 0) {
    const char letter = upper(text[0]);
    if (letter < 'A' || letter > 'Z') return false;  // no drive is named so
    drive = static_cast<uint32_t>(letter - 'A' + 1);
  } else if (!currentDrive(drive)) {
    return false;
  }
  std::string result;
  result.push_back(static_cast<char>('A' + drive - 1));
  result.push_back(':');
  const std::string_view rest = text.substr(drive_length);
  if (rest.empty() || !isSep(rest.front())) {
    std::string directory;
    if (!driveDirectory(drive, directory)) return false;
    result.push_back(SEP);
    result.append(directory);
    if (!rest.empty() && !isSep(result.back())) result.push_back(SEP);
  }
  for (size_t i = 0; i < rest.size(); ++i) {
    const char c = rest[i];
    if (c == '.' && !result.empty() && result.back() == SEP) {
      const bool dot_ends = i + 1 == rest.size() || isSep(rest[i + 1]);
      const bool dots_end = i + 1 < rest.size() && rest[i + 1] == '.' && (i + 2 == rest.size() || isSep(rest[i + 2]));
      if (dot_ends) {
        result.pop_back();  // the next separator takes the place of this one
        continue;
      }
      if (dots_end) {
        result.pop_back();
        if (!result.empty() && result.back() != ':') {
          // The component before, back to and with the separator before it.
          while (!result.empty() && result.back() != SEP && result.back() != ':') result.pop_back();
          if (!result.empty() && result.back() == SEP) result.pop_back();
        }
        ++i;
        continue;
      }
    }
    result.push_back(c == '/' ? SEP : c);
  }
  if (result.back() == ':') result.push_back(SEP);
  out = platform_detail::cutPathResult(std::move(result), size, ERROR_FILENAME_EXCED_RANGE);
  return true;
}

}  // namespace kv
