// The output channel itself, and writing straight to one channel: for the
// output module and for tests that drive a channel directly; the program's
// other modules print through output.h.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <string_view>

#include "core/output.h"

namespace kv {

// One output channel. Exists only for the console and for a redirected
// standard output or standard error.
struct OutChannel {
  FILE* stream = nullptr;
  bool is_terminal = false;
  bool owns_stream = false;  // the console stream is closed at the end
  uint32_t progress_len = 0;
  uint32_t line_len = 0;
  uint32_t blank_lines = 0;
  char line[LINE_SIZE] = {};
  // A progress line whose text is not made yet. A channel that is not a
  // terminal writes a progress line only when a line feed commits it, so
  // its text is made then: `pending_prefix`, then what `pending_maker`
  // makes of the payload. A null maker: none pending. The prefix and the
  // payload are copies: nothing pending points outside the channel.
  TextMaker pending_maker = nullptr;
  uint32_t pending_prefix_len = 0;
  char pending_prefix[PENDING_PREFIX];
  uint32_t pending_payload_len = 0;
  uint8_t pending_payload[PENDING_PAYLOAD];
  // Terminals: the length of the progress line the screen shows, whether the
  // last progress line was kept back, when one was last shown, and the text
  // up to the first colon of the last one (which scan it belongs to).
  uint32_t screen_len = 0;
  bool progress_unshown = false;
  int64_t last_shown_ms = INT64_MIN / 2;
  char progress_key[PROGRESS_KEY_SIZE] = {};
  uint32_t progress_key_len = 0;
};

// Writes to one channel under the line discipline; a null format commits a
// pending progress line.
void channelWrite(OutChannel* channel, const char* format, ...) KV_PRINTF(2, 3);
void channelWriteV(OutChannel* channel, const char* format, va_list args);

}  // namespace kv
