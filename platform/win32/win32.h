// Shared by the Windows files of the platform layer only: <windows.h> with
// its min and max macros kept out, one owner of a system handle, and the
// translation of the system's times.
#pragma once

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstdint>
#include <utility>

#include "platform/platform.h"

namespace kv::win32 {

// Owns one system handle: closed once, by its destructor or by close();
// movable, never copied.
class UniqueHandle {
 public:
  UniqueHandle() = default;
  explicit UniqueHandle(HANDLE handle) : handle_(handle) {}
  UniqueHandle(UniqueHandle&& other) noexcept : handle_(other.release()) {}
  UniqueHandle& operator=(UniqueHandle&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;
  ~UniqueHandle() { reset(); }

  HANDLE get() const { return handle_; }
  bool valid() const { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }
  HANDLE release() { return std::exchange(handle_, INVALID_HANDLE_VALUE); }
  void reset(HANDLE handle = INVALID_HANDLE_VALUE) {
    if (valid()) CloseHandle(handle_);
    handle_ = handle;
  }

 private:
  HANDLE handle_ = INVALID_HANDLE_VALUE;
};

// The system error of the latest failing call, as the layer keeps it.
inline uint32_t systemError() { return static_cast<uint32_t>(GetLastError()); }

// In a worker: whether the process that started it has pressed its stop
// key (set its stop event). Always false outside a worker.
bool workerStopPressed();

// A file time (UTC) as local date and time; false when it cannot be converted.
bool localTimeOf(const FILETIME& utc, TimeStamp& out);

}  // namespace kv::win32
