// System facts on POSIX: the current directory, local date and time, the
// host name and what system error codes mean.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <type_traits>
#include <vector>

#include "platform/platform.h"
#include "platform/platform_internal.h"

namespace kv {
namespace {

// Every local date and time here is made by this one conversion. A time that cannot be converted
// gives a default TimeStamp, so nothing of the caller's earlier value stays in it.
void localParts(time_t t, TimeStamp& out) {
  struct tm tm_local {};
  if (localtime_r(&t, &tm_local) == nullptr) {
    out = TimeStamp{};
    return;
  }
  out.day = static_cast<uint32_t>(tm_local.tm_mday);
  // The system counts months from 0 and years from 1900: March 2024 arrives as 2 and 124 and
  // leaves as 3 and 2024.
  out.month = static_cast<uint32_t>(tm_local.tm_mon + 1);
  out.year = static_cast<uint32_t>(tm_local.tm_year + 1900);
  out.hour = static_cast<uint32_t>(tm_local.tm_hour);
  out.minute = static_cast<uint32_t>(tm_local.tm_min);
  out.second = static_cast<uint32_t>(tm_local.tm_sec);
}

}  // namespace

namespace platform_detail {

bool currentDirectory(std::string& out, uint32_t& system_error) {
  std::vector<char> buffer(PATH_MAX + 1);
  for (;;) {
    if (getcwd(buffer.data(), buffer.size()) != nullptr) {
      out.assign(buffer.data());
      return true;
    }
    // Only ERANGE, a path longer than the buffer, is worth another try. With a PATH_MAX of 4096
    // the sizes go 4097, 8194 and so on to 1048832, the last one tried.
    if (errno != ERANGE || buffer.size() >= (1u << 20)) break;
    buffer.resize(buffer.size() * 2);
  }
  system_error = static_cast<uint32_t>(errno);
  return false;
}

void localTimeStamp(int64_t seconds, TimeStamp& out) { localParts(static_cast<time_t>(seconds), out); }

}  // namespace platform_detail

void getLocalDate(uint32_t& day, uint32_t& month, uint32_t& year) {
  TimeStamp now;
  localParts(time(nullptr), now);
  day = now.day;
  month = now.month;
  year = now.year;
}

void getLocalTime(uint32_t& hour, uint32_t& minute, uint32_t& second, uint32_t& millisecond) {
  struct timespec ts {};
  // One reading of the clock gives both the second and its fraction, so the milliseconds (0 to
  // 999) belong to the second returned.
  clock_gettime(CLOCK_REALTIME, &ts);
  TimeStamp now;
  localParts(ts.tv_sec, now);
  hour = now.hour;
  minute = now.minute;
  second = now.second;
  millisecond = static_cast<uint32_t>(ts.tv_nsec / 1000000);
}

bool isOutOfResources(uint32_t system_error) {
  const int error = static_cast<int>(system_error);
  return error == EMFILE || error == ENFILE || error == ENOMEM || error == ENOBUFS;
}

bool isUnlistableDirectory(uint32_t system_error) {
  const int error = static_cast<int>(system_error);
  return error == ENOENT || error == ENOTDIR || error == EACCES || error == EPERM || error == ELOOP ||
         error == ENAMETOOLONG;
}

SearchFailure searchFailureOf(uint32_t system_error) {
  using F = SearchFailure;
  static constexpr platform_detail::SearchFailureCode TABLE[] = {
      {ENOENT, F::NO_SUCH_DIRECTORY}, {ENOTDIR, F::NOT_A_DIRECTORY},  {EACCES, F::PERMISSION_DENIED},
      {EPERM, F::PERMISSION_DENIED},  {ENAMETOOLONG, F::PATH_TOO_LONG}};
  return platform_detail::searchFailureIn(system_error, TABLE);
}

std::string systemErrorText(uint32_t system_error) {
  char buffer[256] = {};
  // The GNU strerror_r answers its text (perhaps not in the buffer); the
  // POSIX one fills the buffer.
  auto text = [&](auto result) -> const char* {
    if constexpr (std::is_same_v<decltype(result), char*>) {
      return result != nullptr ? result : buffer;
    } else {
      return result == 0 ? buffer : "unknown system error";
    }
  };
  std::string out = text(strerror_r(static_cast<int>(system_error), buffer, sizeof buffer));
  if (out.empty()) out = "system error " + std::to_string(system_error);
  return out;
}

int getComputerName(char* buffer, size_t size) {
  if (buffer == nullptr || size == 0) return 1;
  // Clearing first leaves an empty name if the host name cannot be had, and ends the copied name
  // with a zero.
  std::memset(buffer, 0, size);
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) != 0) return 1;
  // At most 15 characters are kept, fewer in a small buffer: a size of 8 keeps 7.
  size_t keep = strnlen(host, 15);
  if (keep > size - 1) keep = size - 1;
  std::memcpy(buffer, host, keep);
  return 0;
}

}  // namespace kv

namespace kv {

std::string localTimeStamp() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  const long offset = local.tm_gmtoff;  // seconds east of UTC
  const long minutes = (offset < 0 ? -offset : offset) / 60;
  char text[128];  // room for any values, though a time stamp takes 25
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d%c%02ld:%02ld", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, offset < 0 ? '-' : '+',
                minutes / 60, minutes % 60);
  return text;
}

uint32_t replaceFileWith(const char* temporary, const char* path, std::string_view bytes) {
  // The temporary file is this run's own, new: a file already of that name
  // (left by a run that died with the same process number) is removed
  // first, never written through, so nobody else's file or link can be made
  // the report.
  int fd = -1;
  for (int tries = 0; tries < 2 && fd < 0; ++tries) {
    do {
      fd = open(temporary, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0644);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0 && (errno != EEXIST || unlink(temporary) != 0)) break;
  }
  if (fd < 0) return uint32_t(errno);
  uint32_t error = 0;
  for (size_t done = 0; done < bytes.size() && error == 0;) {
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) error = n < 0 ? uint32_t(errno) : uint32_t(EIO);
    else done += size_t(n);
  }
  // On the disk before it takes the place of the last one.
  if (error == 0 && fsync(fd) != 0 && errno != EINVAL) error = uint32_t(errno);
  if (close(fd) != 0 && error == 0 && errno != EINTR) error = uint32_t(errno);
  if (error == 0 && rename(temporary, path) != 0) error = uint32_t(errno);
  if (error != 0) unlink(temporary);
  return error;
}

uint32_t processId() { return uint32_t(getpid()); }

bool systemTextToUtf8(std::string_view text, std::string& out) {
  out.assign(text);
  return true;
}

}  // namespace kv
