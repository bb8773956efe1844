// What the pieces of the output module share: the output channel and
// writing straight to one (tests drive a channel directly), the formatting
// of texts, and the sink every print goes to. The program's other modules
// print through output.h.
#pragma once

#include <bit>
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <cstdio>
#include <string_view>

#include "core/output.h"
#include "core/run_state.h"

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

// The run's channels; null where the run has none.
OutChannel* consoleChannel(RunState& run);
OutChannel* stdoutChannel(RunState& run);
OutChannel* stderrChannel(RunState& run);

// ---------------------------------------------------------------------------
// Formatting (format.cpp)

// Formats into a text of at most LINE_SIZE - 1 characters, as vsnprintf
// would. A longer result is cut but keeps the line feed or carriage return
// that ended it, so that a cut line still ends.
void formatText(char (&buffer)[LINE_SIZE], const char* format, va_list args);
void formatValues(char (&buffer)[LINE_SIZE], const char* format, ...);
// The text of a format in `buffer`, or null for a null format.
const char* formatOrNull(char (&buffer)[LINE_SIZE], const char* format, va_list args);

// A numeric progress line kept for later, as a channel keeps it and a
// journal holds it: its three values, 64 bits each, then its format's text.
constexpr size_t NUMERIC_VALUES = 3 * sizeof(uint64_t);
// Writes the values as they are kept: eight bytes each, least significant
// first.
// The values are taken one by one, as the callers have them in registers:
// gathered in an array first, they would be stored there and loaded back
// wider than they were stored, which waits for the stores to complete.
inline void putNumericValues(void* at, uint64_t a, uint64_t b, uint64_t c) {
  uint8_t* bytes = static_cast<uint8_t*>(at);
  const uint64_t values[3] = {a, b, c};
  for (size_t v = 0; v < 3; ++v) {
    if constexpr (std::endian::native == std::endian::little) {
      std::memcpy(bytes + 8 * v, &values[v], 8);
    } else {
      for (size_t k = 0; k < 8; ++k) bytes[8 * v + k] = uint8_t(values[v] >> (8 * k));
    }
  }
}
// Whether `format` is one a numeric progress line may have: text and at
// most three conversions of unsigned long values, with no NUL.
bool isNumericFormat(std::string_view format);
// The text of a numeric progress line's bytes, up to the carriage return
// that ends it; nothing for bytes that are not one.
size_t makeNumericProgress(const uint8_t* payload, size_t payload_len, char (&text)[LINE_SIZE]);

// ---------------------------------------------------------------------------
// The sink

// Where every print goes once its text is made: the channels, or a journal
// that keeps what the channels would be given and replays it later. Texts
// are at most a line; a null text commits a pending progress line. Each
// function is handed the run it prints for.
//
// A sink is a constant table of functions rather than a class with virtual
// functions: it is in place before any constructor runs and after every
// destructor, so prints made while the process exits (a fatal error,
// handlers run at exit) still reach it, and calling through it needs nothing
// of the system (a sanitizer's check of a virtual call does, and fails once
// the process has run out of descriptors).
struct OutputSink {
  // To the console and standard output by their levels; to standard error
  // as well when `to_stderr`.
  void (*levelled)(RunState& run, unsigned level, const char* text, bool to_stderr);
  // To the console and standard output whatever their levels.
  void (*always)(RunState& run, const char* text);
  void (*textAt2)(RunState& run, std::string_view text);
  void (*either)(RunState& run, unsigned a, unsigned b, std::string_view text_a, unsigned c, std::string_view text_b);
  // A numeric progress line: `format` (NUL-terminated, `format_len` long)
  // and its values.
  void (*progress)(RunState& run, const char* format, size_t format_len, unsigned long a, unsigned long b,
                   unsigned long c);
  void (*listing)(RunState& run, std::string_view long_prefix, std::string_view short_prefix, TextMaker make,
                  const uint8_t* payload, size_t payload_len);
  // One error report: its line for the error file, then its count.
  void (*errorLine)(RunState& run, const char* category, unsigned number, const char* label, const char* message);
  void (*countError)(RunState& run);
  // A line for the error file that is no error report (a place the run
  // could not search), with its line end.
  void (*errorText)(RunState& run, std::string_view line);
  void (*note)(RunState& run, std::string_view note);
  // A fatal error is about to be shown.
  void (*beforeFatal)(RunState& run, const char* message);
  // What only a journal keeps: a worker's end, question and fatal error.
  void (*end)(RunState& run, std::string_view payload);
  void (*ask)(RunState& run, std::string_view question);
  void (*fatal)(RunState& run, const char* message);
};

// The channels' sink, and the sink of the journal the run's output is set to.
extern const OutputSink channel_sink;
extern const OutputSink journal_sink;
// The sink the run's output has (chosen by its setJournal).
inline const OutputSink& outputSink(const RunState& run) { return *run.output.sink; }

// Counts one error in the scan, the file and the run.
void countErrorInRun(RunState& run);
// Hands a note to the run's note handler, if it has one.
void handleNote(RunState& run, std::string_view note);

}  // namespace kv
