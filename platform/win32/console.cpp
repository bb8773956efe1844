// The console on Windows: "CONOUT$" for output, "CONIN$" for keys.
//
// Keys are read from the console's input buffer without waiting: when an
// event waits, it is looked at and read. Escape is a key-down event whose
// virtual key or character is 27; every other event (other keys, key-up,
// mouse, focus and size events) is read and dropped. The console's modes
// are never changed, so there is nothing to put back. A process without a
// console (a service, a detached task) has no console channel and no stop
// key.
#include <fcntl.h>
#include <io.h>

#include <chrono>
#include <cstdio>

#include "platform/platform.h"
#include "platform/platform_internal.h"
#include "platform/win32/win32.h"

namespace kv {
namespace {

constexpr int ESCAPE = 27;
// The stop key is polled at every page and record of a check: the console
// is asked at most this often, which is still at once to the one pressing it.
platform_detail::KeyPollThrottle key_polls;

win32::UniqueHandle key_input;

}  // namespace

FILE* openConsole() {
  win32::UniqueHandle output(CreateFileA("CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                         nullptr, OPEN_EXISTING, 0, nullptr));
  if (!output.valid()) return nullptr;  // no console
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(output.get()), _O_WRONLY | _O_TEXT);
  if (fd < 0) return nullptr;
  output.release();  // the descriptor owns it now
  FILE* stream = _fdopen(fd, "w");
  if (stream == nullptr) {
    _close(fd);
    return nullptr;
  }
  if (!key_input.valid()) {
    key_input.reset(CreateFileA("CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, 0, nullptr));
  }
  return stream;
}

void restoreConsole() {}

int pollConsoleKey() {
  if (!key_polls.due()) return -1;
  // A worker's only key is the stop key the process passes on to it.
  if (win32::workerStopPressed()) return ESCAPE;
  if (!key_input.valid()) return -1;
  DWORD waiting = 0;
  if (!GetNumberOfConsoleInputEvents(key_input.get(), &waiting) || waiting == 0) return -1;
  INPUT_RECORD event{};
  DWORD got = 0;
  if (!PeekConsoleInputA(key_input.get(), &event, 1, &got) || got == 0) return -1;
  if (!ReadConsoleInputA(key_input.get(), &event, 1, &got) || got == 0) return -1;
  if (event.EventType != KEY_EVENT || !event.Event.KeyEvent.bKeyDown) return -1;
  const KEY_EVENT_RECORD& key = event.Event.KeyEvent;
  const auto character = static_cast<unsigned char>(key.uChar.AsciiChar);
  if (key.wVirtualKeyCode == VK_ESCAPE || character == ESCAPE) return ESCAPE;
  return character != 0 ? character : -1;
}

bool isTerminal(FILE* stream) {
  if (stream == nullptr) return false;
  const int fd = _fileno(stream);
  if (fd < 0) return false;
  const intptr_t handle = _get_osfhandle(fd);
  return handle != -1 && GetFileType(reinterpret_cast<HANDLE>(handle)) == FILE_TYPE_CHAR;
}

void leaveConsoleToParent() {}

}  // namespace kv
