// The console's stop key on Windows: Escape is a key-down event whose
// virtual key or character is 27; everything else is read and dropped.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cstdio>
#include <vector>

#include <gtest/gtest.h>

#include "platform/platform.h"

namespace {

INPUT_RECORD keyEvent(bool down, WORD virtual_key, char character) {
  INPUT_RECORD event{};
  event.EventType = KEY_EVENT;
  event.Event.KeyEvent.bKeyDown = down;
  event.Event.KeyEvent.wRepeatCount = 1;
  event.Event.KeyEvent.wVirtualKeyCode = virtual_key;
  event.Event.KeyEvent.uChar.AsciiChar = character;
  return event;
}

// The next answer of the poll, asked after the poll's own interval.
int nextPoll(kv::Console& keys) {
  Sleep(10);
  return keys.pollKey();
}

TEST(WindowsConsole, EscapeIsTheStopKeyAndEveryOtherEventIsDropped) {
  // Runs where the tests have a console (a command prompt); under wine
  // without a display none can be made, and a new one would wait for one.
  kv::Console keys;
  FILE* console = keys.open();
  if (console == nullptr) GTEST_SKIP() << "no console here";
  HANDLE input = CreateFileA("CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                             OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(input, INVALID_HANDLE_VALUE);
  FlushConsoleInputBuffer(input);
  EXPECT_EQ(nextPoll(keys), -1);  // nothing waits

  INPUT_RECORD focus{};
  focus.EventType = FOCUS_EVENT;
  const std::vector<INPUT_RECORD> events = {
      keyEvent(true, VK_LEFT, 0),      // an arrow key
      keyEvent(false, VK_ESCAPE, 27),  // Escape let go: not a press
      focus,
      keyEvent(true, 'A', 'a'),
      keyEvent(true, VK_ESCAPE, 27),
      keyEvent(true, 0, 27),  // a character 27 with no virtual key
  };
  DWORD written = 0;
  ASSERT_TRUE(WriteConsoleInputA(input, events.data(), DWORD(events.size()), &written));
  ASSERT_EQ(written, events.size());
  std::vector<int> answers;
  for (size_t i = 0; i < events.size() + 1; ++i) answers.push_back(nextPoll(keys));
  EXPECT_EQ(answers, (std::vector<int>{-1, -1, -1, 'a', 27, 27, -1}));
  CloseHandle(input);
  std::fclose(console);
}

}  // namespace
