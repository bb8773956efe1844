// System facts on Windows: the current directory, local date and time, the
// computer name and the end-of-run tone.
#include <cstring>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/platform_internal.h"
#include "platform/win32/win32.h"

namespace kv {

namespace platform_detail {

bool currentDirectory(std::string& out, uint32_t& system_error) {
  std::vector<char> buffer(MAX_PATH + 1);
  for (;;) {
    const DWORD n = GetCurrentDirectoryA(static_cast<DWORD>(buffer.size()), buffer.data());
    if (n == 0) break;
    if (n < buffer.size()) {
      out.assign(buffer.data(), n);
      return true;
    }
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

int getComputerName(char* buffer, size_t size) {
  if (buffer == nullptr || size == 0) return 1;
  std::memset(buffer, 0, size);
  char name[MAX_COMPUTERNAME_LENGTH + 1] = {};
  DWORD length = sizeof name;
  if (!GetComputerNameA(name, &length)) return 1;
  size_t keep = strnlen(name, 15);
  if (keep > size - 1) keep = size - 1;
  std::memcpy(buffer, name, keep);
  return 0;
}

void soundTone(unsigned frequency, unsigned milliseconds) { Beep(frequency, milliseconds); }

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
