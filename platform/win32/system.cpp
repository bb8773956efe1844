// System facts on Windows: the current directory, local date and time, the
// computer name and the end-of-run tone.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/platform_internal.h"
#include "platform/win32/win32.h"

namespace kv {

namespace platform_detail {

// Asks again with a larger buffer until the whole path fits. On failure out keeps what it held,
// and system_error is set only then.
bool currentDirectory(std::string& out, uint32_t& system_error) {
  std::vector<char> buffer(MAX_PATH + 1);
  for (;;) {
    const DWORD n = GetCurrentDirectoryA(static_cast<DWORD>(buffer.size()), buffer.data());
    if (n == 0) break;
    if (n < buffer.size()) {
      out.assign(buffer.data(), n);
      return true;
    }
    // When the buffer is too small, n counts the terminating null as well. A path of 300
    // characters gives 301 against the first 261 bytes; the next call has 302 and returns 300,
    // without the null. It loops because another thread may change the directory between two
    // calls.
    buffer.resize(n + 1);  // n is the size needed
  }
  system_error = win32::systemError();
  return false;
}

}  // namespace platform_detail

void getLocalDate(uint32_t& day, uint32_t& month, uint32_t& year) {
  SYSTEMTIME now{};
  GetLocalTime(&now);
  day = now.wDay;
  month = now.wMonth;
  year = now.wYear;
}

void getLocalTime(uint32_t& hour, uint32_t& minute, uint32_t& second, uint32_t& millisecond) {
  SYSTEMTIME now{};
  GetLocalTime(&now);
  hour = now.wHour;
  minute = now.wMinute;
  second = now.wSecond;
  millisecond = now.wMilliseconds;
}

// Returns 0 on success and 1 on failure. The buffer is zeroed before the name is asked for, so a
// failed query leaves an empty string.
int getComputerName(char* buffer, size_t size) {
  if (buffer == nullptr || size == 0) return 1;
  std::memset(buffer, 0, size);
  char name[MAX_COMPUTERNAME_LENGTH + 1] = {};
  DWORD length = sizeof name;
  if (!GetComputerNameA(name, &length)) return 1;
  size_t keep = strnlen(name, 15);
  // The last byte stays zero from the memset and ends the string: with a size of 8, at most 7
  // characters are copied.
  if (keep > size - 1) keep = size - 1;
  std::memcpy(buffer, name, keep);
  return 0;
}

bool isOutOfResources(uint32_t system_error) {
  return system_error == ERROR_TOO_MANY_OPEN_FILES || system_error == ERROR_NOT_ENOUGH_MEMORY ||
         system_error == ERROR_OUTOFMEMORY || system_error == ERROR_NO_SYSTEM_RESOURCES;
}

bool isUnlistableDirectory(uint32_t system_error) {
  return system_error == ERROR_FILE_NOT_FOUND || system_error == ERROR_PATH_NOT_FOUND ||
         system_error == ERROR_ACCESS_DENIED || system_error == ERROR_DIRECTORY ||
         system_error == ERROR_INVALID_NAME || system_error == ERROR_BAD_NETPATH ||
         system_error == ERROR_BAD_PATHNAME || system_error == ERROR_FILENAME_EXCED_RANGE;
}

SearchFailure searchFailureOf(uint32_t system_error) {
  using F = SearchFailure;
  static constexpr platform_detail::SearchFailureCode TABLE[] = {
      {ERROR_FILE_NOT_FOUND, F::NO_SUCH_DIRECTORY}, {ERROR_PATH_NOT_FOUND, F::NO_SUCH_DIRECTORY},
      {ERROR_BAD_NETPATH, F::NO_SUCH_DIRECTORY},    {ERROR_BAD_NET_NAME, F::NO_SUCH_DIRECTORY},
      {ERROR_DIRECTORY, F::NOT_A_DIRECTORY},        {ERROR_ACCESS_DENIED, F::PERMISSION_DENIED},
      {ERROR_FILENAME_EXCED_RANGE, F::PATH_TOO_LONG}};
  return platform_detail::searchFailureIn(system_error, TABLE);
}

std::string systemErrorText(uint32_t system_error) {
  char buffer[512] = {};
  // No arguments are passed for the inserts, so sequences such as %1 must stay as text. A failed
  // call returns length 0, which leads to the numbered text below.
  const DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                      system_error, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), buffer,
                                      sizeof buffer, nullptr);
  std::string out(buffer, length);
  // The system's texts end in a full stop and a line end; messages add their own.
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ' || out.back() == '.'))
    out.pop_back();
  if (out.empty()) out = "system error " + std::to_string(system_error);
  return out;
}

}  // namespace kv

namespace kv {

std::string localTimeStamp() {
  // The offset is the local time less the universal time of one moment
  // (summer time included), in whole minutes.
  SYSTEMTIME universal{}, local{};
  GetSystemTime(&universal);
  // The null zone means the one the system is set to. Converting the reading above, rather than
  // taking a second one, keeps the difference free of elapsed time.
  SystemTimeToTzSpecificLocalTime(nullptr, &universal, &local);
  FILETIME u{}, l{};
  SystemTimeToFileTime(&universal, &u);
  SystemTimeToFileTime(&local, &l);
  const auto ticks = [](const FILETIME& t) { return (int64_t(t.dwHighDateTime) << 32) | int64_t(t.dwLowDateTime); };
  // A minute is 600000000 ticks of 100 nanoseconds. Three and a half hours behind gives
  // -126000000000 / 600000000 = -210, printed from its absolute value as -03:30.
  const int64_t offset_minutes = (ticks(l) - ticks(u)) / 600000000;
  const int64_t minutes = offset_minutes < 0 ? -offset_minutes : offset_minutes;
  char text[128];  // room for any values, though a time stamp takes 25
  std::snprintf(text, sizeof text, "%04u-%02u-%02uT%02u:%02u:%02u%c%02lld:%02lld", unsigned(local.wYear),
                unsigned(local.wMonth), unsigned(local.wDay), unsigned(local.wHour), unsigned(local.wMinute),
                unsigned(local.wSecond), offset_minutes < 0 ? '-' : '+', (long long)(minutes / 60),
                (long long)(minutes % 60));
  return text;
}

// Returns 0 or the system error. The bytes are written, flushed and closed under the temporary
// name first, so a failure up to there leaves the file at path as it was.
uint32_t replaceFileWith(const char* temporary, const char* path, std::string_view bytes) {
  HANDLE file = CreateFileA(temporary, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) return uint32_t(GetLastError());
  uint32_t error = 0;
  for (size_t done = 0; done < bytes.size() && error == 0;) {
    // WriteFile takes a 32-bit count, so the bytes go in pieces of at most 1 MiB; a short write
    // resumes at done.
    const DWORD piece = DWORD(std::min<size_t>(bytes.size() - done, 1u << 20));
    DWORD written = 0;
    if (!WriteFile(file, bytes.data() + done, piece, &written, nullptr)) error = uint32_t(GetLastError());
    else if (written == 0) error = ERROR_WRITE_FAULT;
    done += written;
  }
  if (error == 0 && !FlushFileBuffers(file)) error = uint32_t(GetLastError());
  // Closed even after an error, whose code is kept. The handle shares nothing, so the move below
  // needs it closed.
  if (!CloseHandle(file) && error == 0) error = uint32_t(GetLastError());
  if (error == 0 && !MoveFileExA(temporary, path, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    error = uint32_t(GetLastError());
  // The error is already saved, so the outcome of this removal cannot change what is returned.
  if (error != 0) DeleteFileA(temporary);
  return error;
}

uint32_t processId() { return uint32_t(GetCurrentProcessId()); }

// Goes from the system's ANSI code page through UTF-16 to UTF-8. Bytes invalid in that code page
// give false, with out left empty.
bool systemTextToUtf8(std::string_view text, std::string& out) {
  out.clear();
  // The conversion call treats a length of 0 as an error, so empty text succeeds here.
  if (text.empty()) return true;
  if (text.size() > 0x7FFFFFFF) return false;
  const int size = int(text.size());
  // This first call only measures. With an explicit length no terminator is counted, and a null
  // inside the text is converted like other characters.
  const int wide_size = MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, text.data(), size, nullptr, 0);
  if (wide_size <= 0) return false;
  std::wstring wide(size_t(wide_size), L'\0');
  MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, text.data(), size, wide.data(), wide_size);
  const int utf8_size = WideCharToMultiByte(CP_UTF8, 0, wide.data(), wide_size, nullptr, 0, nullptr, nullptr);
  if (utf8_size <= 0) return false;
  out.assign(size_t(utf8_size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), wide_size, out.data(), utf8_size, nullptr, nullptr);
  return true;
}

}  // namespace kv
