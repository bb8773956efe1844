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

HANDLE inputOf(intptr_t keys) { return reinterpret_cast<HANDLE>(keys); }
bool validInput(intptr_t keys) { return keys != -1 && keys != 0; }

}  // namespace

FILE* Console::open() {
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
  if (!validInput(keys_)) {
    // Kept open to the end of the process (see Console).
    win32::UniqueHandle input(CreateFileA("CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                          nullptr, OPEN_EXISTING, 0, nullptr));
    if (input.valid()) keys_ = reinterpret_cast<intptr_t>(input.release());
  }
  return stream;
}

void restoreConsole() {}

// The console's stop (Ctrl+C) is the stop key here, polled: nothing waits.
StopsDeferred::StopsDeferred() {}
StopsDeferred::~StopsDeferred() {}

int Console::pollKey() {
  // The stop key is polled at every page and record of a check: the console
  // is asked at most this often, which is still at once to the one pressing it.
  if (!polls_.due()) return -1;
  // A worker's only key is the stop key the process passes on to it.
  if (win32::workerStopPressed()) return ESCAPE;
  if (!validInput(keys_)) return -1;
  const HANDLE input = inputOf(keys_);
  DWORD waiting = 0;
  if (!GetNumberOfConsoleInputEvents(input, &waiting) || waiting == 0) return -1;
  INPUT_RECORD event{};
  DWORD got = 0;
  if (!PeekConsoleInputA(input, &event, 1, &got) || got == 0) return -1;
  if (!ReadConsoleInputA(input, &event, 1, &got) || got == 0) return -1;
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

void Console::soundTone(unsigned frequency, unsigned milliseconds) { Beep(frequency, milliseconds); }

}  // namespace kv
