#include "app/core/output.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <memory>

#include "app/core/run_state.h"
#include "platform/platform.h"

namespace kv {

namespace {

std::unique_ptr<OutChannel> console_channel;
std::unique_ptr<OutChannel> stdout_channel;
std::unique_ptr<OutChannel> stderr_channel;

FILE* error_file = nullptr;

// A terminal shows at most one progress line of the same scan in this time.
constexpr int64_t PROGRESS_INTERVAL_MS = 50;

std::unique_ptr<OutChannel> makeChannel(FILE* stream, bool owns_stream) {
  auto channel = std::make_unique<OutChannel>();
  channel->stream = stream;
  channel->is_terminal = isTerminal(stream);
  channel->owns_stream = owns_stream;
  return channel;
}

// The formatted text of a line as it is made: the first LINE_SIZE - 1
// characters are kept, the rest only counted, with the last one noted.
struct LineSink {
  char* out;
  size_t length = 0;
  char last = 0;

  void put(const char* text, size_t n) {
    if (n == 0) return;
    if (length < LINE_SIZE - 1) std::memcpy(out + length, text, std::min(n, LINE_SIZE - 1 - length));
    length += n;
    last = text[n - 1];
  }
  void pad(size_t n) {
    if (n == 0) return;
    if (length < LINE_SIZE - 1) std::memset(out + length, ' ', std::min(n, LINE_SIZE - 1 - length));
    length += n;
    last = ' ';
  }
};

// The digits of `value` in base 10 or 16, written backwards from `end`.
char* digitsOf(unsigned long value, bool hex, bool upper, char* end) {
  const char* symbols = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  do {
    *--end = symbols[hex ? value % 16 : value % 10];
    value = hex ? value / 16 : value / 10;
  } while (value != 0);
  return end;
}

// Formats the conversions the program's messages use (%s, %c, %d, %u, %x
// and %X with the flags '-' and '0', a width, a precision for %s, widths
// and precisions given as '*', and the length 'l') the way vsnprintf does,
// without its cost per call. Answers false, having written nothing that
// counts, for anything else; the caller then formats with vsnprintf.
bool formatSimple(LineSink& sink, const char* format, va_list args) {
  for (const char* p = format; *p != '\0';) {
    if (*p != '%') {
      const char* start = p;
      while (*p != '\0' && *p != '%') ++p;
      sink.put(start, size_t(p - start));
      continue;
    }
    ++p;
    bool left = false, zero = false;
    for (;; ++p) {
      if (*p == '-') left = true;
      else if (*p == '0') zero = true;
      else break;
    }
    size_t width = 0;
    if (*p == '*') {
      int w = va_arg(args, int);
      if (w < 0) return false;
      width = size_t(w);
      ++p;
    } else {
      while (*p >= '0' && *p <= '9') width = width * 10 + size_t(*p++ - '0');
    }
    bool has_precision = false;
    size_t precision = 0;
    if (*p == '.') {
      ++p;
      has_precision = true;
      if (*p == '*') {
        int q = va_arg(args, int);
        if (q < 0) return false;
        precision = size_t(q);
        ++p;
      } else {
        while (*p >= '0' && *p <= '9') precision = precision * 10 + size_t(*p++ - '0');
      }
    }
    bool is_long = false;
    if (*p == 'l') {
      is_long = true;
      ++p;
    }
    const char conversion = *p;
    if (conversion == '\0' || width > LINE_SIZE) return false;
    ++p;
    if (conversion == 's') {
      if (zero || is_long) return false;
      const char* text = va_arg(args, const char*);
      if (text == nullptr) return false;
      const size_t n = has_precision ? strnlen(text, precision) : std::strlen(text);
      if (!left && n < width) sink.pad(width - n);
      sink.put(text, n);
      if (left && n < width) sink.pad(width - n);
      continue;
    }
    if (has_precision) return false;
    char digits[32];
    char* const end = digits + sizeof digits;
    char* first = end;
    bool negative = false;
    switch (conversion) {
      case '%':
        if (left || zero || width != 0 || is_long) return false;
        sink.put("%", 1);
        continue;
      case 'c':
        if (zero || is_long) return false;
        *--first = char(va_arg(args, int));
        break;
      case 'd': {
        long value = is_long ? va_arg(args, long) : long(va_arg(args, int));
        negative = value < 0;
        first = digitsOf(negative ? 0UL - (unsigned long)value : (unsigned long)value, false, false, end);
        break;
      }
      case 'u':
      case 'x':
      case 'X': {
        unsigned long value = is_long ? va_arg(args, unsigned long) : (unsigned long)va_arg(args, unsigned);
        first = digitsOf(value, conversion != 'u', conversion == 'X', end);
        break;
      }
      default:
        return false;
    }
    const size_t n = size_t(end - first) + (negative ? 1 : 0);
    if (left) {
      if (negative) sink.put("-", 1);
      sink.put(first, size_t(end - first));
      if (n < width) sink.pad(width - n);
    } else if (zero && conversion != 'c') {
      if (negative) sink.put("-", 1);
      for (size_t k = n; k < width; ++k) sink.put("0", 1);
      sink.put(first, size_t(end - first));
    } else {
      if (n < width) sink.pad(width - n);
      if (negative) sink.put("-", 1);
      sink.put(first, size_t(end - first));
    }
  }
  return true;
}

// Formats into a text of at most LINE_SIZE - 1 characters. A longer result
// is cut, but keeps the line feed or carriage return that ended it, so that
// a cut line still ends and does not run into the next one.
void formatText(char (&buffer)[LINE_SIZE], const char* format, va_list args) {
  va_list again;
  va_copy(again, args);
  LineSink sink{buffer};
  if (formatSimple(sink, format, args)) {
    buffer[std::min(sink.length, LINE_SIZE - 1)] = '\0';
    if (sink.length >= LINE_SIZE && (sink.last == '\n' || sink.last == '\r')) buffer[LINE_SIZE - 2] = sink.last;
    va_end(again);
    return;
  }
  va_list args_again;
  va_copy(args_again, again);
  int n = std::vsnprintf(buffer, LINE_SIZE, format, args_again);
  va_end(args_again);
  if (n < 0) {
    buffer[0] = '\0';
  } else if (static_cast<size_t>(n) >= LINE_SIZE) {
    std::string whole(static_cast<size_t>(n) + 1, '\0');
    std::vsnprintf(whole.data(), whole.size(), format, again);
    char last = whole[static_cast<size_t>(n) - 1];
    if (last == '\n' || last == '\r') buffer[LINE_SIZE - 2] = last;
  }
  va_end(again);
}

void writeBytes(OutChannel& ch, const char* bytes, size_t count) {
  if (count > 0) std::fwrite(bytes, 1, count, ch.stream);
}

void formatValues(char (&buffer)[LINE_SIZE], const char* format, ...) {
  va_list args;
  va_start(args, format);
  formatText(buffer, format, args);
  va_end(args);
}

bool hasPending(const OutChannel& ch) { return ch.pending_maker != nullptr; }

void clearPending(OutChannel& ch) { ch.pending_maker = nullptr; }

// Keeps a progress line to be made later in a channel that has gathered no
// text: what its text and carriage return would leave is an empty line and
// a progress line, here one still to be made (its length only has to be
// non-zero until then: the line it stands for is never empty).
void keepPending(OutChannel& ch, TextMaker make, std::string_view prefix, const void* payload,
                 size_t payload_len) {
  ch.pending_maker = make;
  ch.pending_prefix = prefix;
  ch.pending_payload_len = uint32_t(payload_len);
  std::memcpy(ch.pending_payload, payload, payload_len);
  ch.progress_len = 1;
}

// Makes the text of a pending progress line and puts it where the line
// discipline would have kept it: at the start of the line, the prefix and
// the text gathered one after the other up to a full line, its length the
// progress length.
void makePendingProgress(OutChannel& ch) {
  char text[LINE_SIZE];
  const size_t made = ch.pending_maker(ch.pending_payload, ch.pending_payload_len, text);
  const size_t prefix = std::min(ch.pending_prefix.size(), LINE_SIZE);
  if (prefix > 0) std::memcpy(ch.line, ch.pending_prefix.data(), prefix);
  const size_t n = std::min(made, LINE_SIZE - prefix);
  std::memcpy(ch.line + prefix, text, n);
  ch.progress_len = uint32_t(prefix + n);
  clearPending(ch);
}

// A numeric progress line kept for later: its format and values.
struct NumericProgress {
  const char* format;
  unsigned long values[3];
};
static_assert(sizeof(NumericProgress) <= PENDING_PAYLOAD);

// Its text: the format made with its values, up to the carriage return
// that ends it.
size_t makeNumericProgress(const uint8_t* payload, size_t, char (&text)[LINE_SIZE]) {
  NumericProgress progress;
  std::memcpy(&progress, payload, sizeof progress);
  formatValues(text, progress.format, progress.values[0], progress.values[1], progress.values[2]);
  return std::strcspn(text, "\r\n");
}

// A line end on a file or pipe: a carriage return makes the gathered text
// the progress line and writes nothing; a line feed writes the line, or
// the progress line when nothing was gathered after it.
void fileLineEnd(OutChannel& ch, char c) {
  if (c == '\r') {
    ch.progress_len = ch.line_len;
    clearPending(ch);
    ch.line_len = 0;
    return;
  }
  if (ch.line_len == 0 && hasPending(ch)) makePendingProgress(ch);
  // A line feed that ends nothing after an empty line is dropped. A
  // pending progress line is something: the line feed commits it.
  if (ch.line_len == 0 && ch.progress_len == 0 && ch.blank_lines > 0) return;
  writeBytes(ch, ch.line, ch.line_len > 0 ? ch.line_len : ch.progress_len);
  std::fputc('\n', ch.stream);
  ch.blank_lines = (ch.line_len == 0 && ch.progress_len == 0) ? ch.blank_lines + 1 : 0;
  ch.progress_len = 0;
  clearPending(ch);
  ch.line_len = 0;
}

// The scan a progress line belongs to: its text up to its first colon.
std::string_view progressKey(const char* text, size_t length) {
  const std::string_view line(text, std::min(length, PROGRESS_KEY_SIZE));
  const size_t colon = line.find(':');
  return colon == std::string_view::npos ? line : line.substr(0, colon + 1);
}

int64_t millisecondsNow() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Writes the gathered line over what the screen shows, padded with blanks
// to cover a longer progress line there.
void showOverScreen(OutChannel& ch) {
  if (ch.line_len < ch.screen_len) std::memset(ch.line + ch.line_len, ' ', ch.screen_len - ch.line_len);
  writeBytes(ch, ch.line, std::max(ch.line_len, ch.screen_len));
}

// A line end on a terminal. A progress line is shown and the cursor goes
// back to its start; a line feed ends the line shown. A scan makes a
// progress line for every page and record, far more than a terminal can
// show or anyone read: one that follows a progress line of the same scan
// within PROGRESS_INTERVAL_MS of the last one shown is kept but not shown.
// What comes next is written over what the screen shows, and a kept line
// that a line feed commits (or that the run ends on) is shown then, so the
// screen reads as if every line had been shown.
void terminalLineEnd(OutChannel& ch, char c) {
  if (c == '\r' && ch.line_len > 0 && ch.progress_len > 0 &&
      progressKey(ch.line, ch.line_len) == std::string_view(ch.progress_key, ch.progress_key_len)) {
    const int64_t now = millisecondsNow();
    if (now - ch.last_shown_ms < PROGRESS_INTERVAL_MS) {
      ch.progress_len = ch.line_len;
      ch.progress_unshown = true;
      ch.line_len = 0;
      return;
    }
  }
  if (c == '\n' && ch.line_len == 0 && ch.progress_unshown) ch.line_len = ch.progress_len;  // show it first
  if (ch.line_len > 0 || (c == '\r' && ch.screen_len > 0)) showOverScreen(ch);
  if (c == '\r') {
    std::fputc('\r', ch.stream);
    std::fflush(ch.stream);
    if (ch.line_len > 0) {
      ch.last_shown_ms = millisecondsNow();
      const std::string_view key = progressKey(ch.line, ch.line_len);
      std::memcpy(ch.progress_key, key.data(), key.size());
      ch.progress_key_len = uint32_t(key.size());
    }
    ch.screen_len = ch.progress_len = ch.line_len;
    ch.progress_unshown = false;
    ch.line_len = 0;
    return;
  }
  // A line feed that ends nothing after an empty line is dropped; one after
  // a progress line keeps that line on the screen.
  if (ch.line_len == 0 && ch.progress_len == 0 && ch.blank_lines > 0) return;
  std::fputc('\n', ch.stream);
  std::fflush(ch.stream);
  ch.blank_lines = (ch.line_len == 0 && ch.progress_len == 0) ? ch.blank_lines + 1 : 0;
  ch.screen_len = ch.progress_len = 0;
  ch.progress_unshown = false;
  ch.line_len = 0;
}

// Shows a progress line a terminal kept back, at the end of the run.
void showKeptProgress(OutChannel& ch) {
  if (!ch.is_terminal || !ch.progress_unshown || ch.line_len != 0) return;
  ch.line_len = ch.progress_len;
  showOverScreen(ch);
  std::fputc('\r', ch.stream);
  ch.screen_len = ch.progress_len;
  ch.progress_unshown = false;
  ch.line_len = 0;
}

// The line discipline. `text` null: commit a pending progress line.
//
// Characters are gathered in `line` until a carriage return or line feed
// ends them. A carriage return makes the gathered text a progress line: a
// terminal shows it and moves back to its start; a file or pipe writes
// nothing. The next line is padded with spaces to the progress line's
// length so that it covers it on a terminal. A line feed writes the line
// (on a file, a progress line with nothing after it is written then, which
// commits it). Runs of empty lines collapse to one.
void channelText(OutChannel* channel, std::string_view text) {
  if (channel == nullptr) return;
  OutChannel& ch = *channel;
  size_t at = 0;
  while (at < text.size()) {
    const char c = text[at];
    if (c != '\n' && c != '\r') {
      // Gather the characters up to the next line end in one piece.
      size_t end = at + 1;
      while (end < text.size() && text[end] != '\n' && text[end] != '\r') ++end;
      const size_t n = end - at;
      const size_t room = LINE_SIZE - ch.line_len;
      std::memcpy(ch.line + ch.line_len, text.data() + at, std::min(n, room));
      ch.line_len += uint32_t(std::min(n, room));
      if (n > room) return;  // line full: drop the rest of this text
      at = end;
      continue;
    }
    if (ch.is_terminal) {
      terminalLineEnd(ch, c);
    } else {
      fileLineEnd(ch, c);
    }
    ++at;
  }
}

// The same for a NUL-terminated text; null commits a pending progress line.
void channelText(OutChannel* channel, const char* text) {
  if (channel == nullptr) return;
  if (text == nullptr) {
    if (channel->progress_len == 0) return;
    text = "\n";
  }
  channelText(channel, std::string_view(text));
}

// The text of a format, or null for an absent format.
const char* formatOrNull(char (&buffer)[LINE_SIZE], const char* format, va_list args) {
  if (format == nullptr) return nullptr;
  formatText(buffer, format, args);
  return buffer;
}

void printLevelled(unsigned level, const char* text, bool to_stderr) {
  if (run.options.verbosity >= level) channelText(console_channel.get(), text);
  if (run.options.listing_level >= level) channelText(stdout_channel.get(), text);
  if (to_stderr) channelText(stderr_channel.get(), text);
}

void eitherOn(OutChannel* channel, uint32_t level, unsigned a, unsigned b, std::string_view text_a,
              unsigned c, std::string_view text_b) {
  if (channel == nullptr) return;
  std::string_view chosen;
  if (level >= a) {
    if (level < b) return;
    chosen = text_a;
  } else {
    if (level < c) return;
    chosen = text_b;
  }
  // As a text of at most LINE_SIZE - 1 characters, up to any NUL.
  chosen = chosen.substr(0, std::min(chosen.size(), LINE_SIZE - 1));
  if (const size_t nul = chosen.find('\0'); nul != std::string_view::npos) chosen = chosen.substr(0, nul);
  channelText(channel, chosen);
}

const char* categoryName(int category) {
  switch (category) {
    case CAT_FILE: return "FILE";
    case CAT_PAGE: return "PAGE";
    case CAT_INDEX: return "INDEX";
    case CAT_RECORD: return "RECORD";
    case CAT_DATA: return "DATA";
    case CAT_CHK: return "CHK";
    default: return "????";
  }
}

void formatCount(char (&buffer)[80], uint32_t count, const char* noun, const char* zero) {
  char number[16];
  if (count == 0) {
    std::snprintf(number, sizeof number, "%s", zero);
  } else {
    std::snprintf(number, sizeof number, "%lu", static_cast<unsigned long>(count));
  }
  std::snprintf(buffer, sizeof buffer, "%s %s%s", number, noun, count == 1 ? "" : "s");
}

}  // namespace

void openChannels(FILE* console, FILE* out, FILE* err) {
  console_channel.reset();
  stdout_channel.reset();
  stderr_channel.reset();
  if (console != nullptr) console_channel = makeChannel(console, true);
  // A standard stream that is a terminal shows what the console shows
  // already: it gets no channel of its own.
  if (out != nullptr && !isTerminal(out)) stdout_channel = makeChannel(out, false);
  if (err != nullptr && !isTerminal(err)) stderr_channel = makeChannel(err, false);
}

void closeChannels() {
  for (auto* channel : {&console_channel, &stdout_channel, &stderr_channel}) {
    if (!*channel) continue;
    showKeptProgress(**channel);
    std::fflush((*channel)->stream);
    if ((*channel)->owns_stream) std::fclose((*channel)->stream);
    channel->reset();
  }
}

bool haveConsoleChannel() { return console_channel != nullptr; }

void channelWriteV(OutChannel* channel, const char* format, va_list args) {
  if (channel == nullptr) return;
  char buffer[LINE_SIZE];
  channelText(channel, formatOrNull(buffer, format, args));
}

void channelWrite(OutChannel* channel, const char* format, ...) {
  va_list args;
  va_start(args, format);
  channelWriteV(channel, format, args);
  va_end(args);
}

void printAt(unsigned level, const char* format, ...) {
  char buffer[LINE_SIZE];
  va_list args;
  va_start(args, format);
  const char* text = formatOrNull(buffer, format, args);
  va_end(args);
  printLevelled(level, text, true);
}

void printAlways(const char* format, ...) {
  char buffer[LINE_SIZE];
  va_list args;
  va_start(args, format);
  const char* text = formatOrNull(buffer, format, args);
  va_end(args);
  channelText(console_channel.get(), text);
  channelText(stdout_channel.get(), text);
}

#define KV_PRINT_AT_N(name, level)                       \
  void name(const char* format, ...) {                   \
    char buffer[LINE_SIZE];                              \
    va_list args;                                        \
    va_start(args, format);                              \
    const char* text = formatOrNull(buffer, format, args); \
    va_end(args);                                        \
    printLevelled(level, text, false);                   \
  }

KV_PRINT_AT_N(printAt2, 2)
KV_PRINT_AT_N(printAt3, 3)
KV_PRINT_AT_N(printAt4, 4)

#undef KV_PRINT_AT_N

void printTextAt2(std::string_view text) {
  // As printAt2 ("%s", text) would have it: cut to LINE_SIZE - 1
  // characters, keeping a line end that ended a longer text, and up to any NUL.
  if (const size_t nul = text.find('\0'); nul != std::string_view::npos) text = text.substr(0, nul);
  char cut[LINE_SIZE];
  if (text.size() > LINE_SIZE - 1) {
    std::memcpy(cut, text.data(), LINE_SIZE - 1);
    if (text.back() == '\n' || text.back() == '\r') cut[LINE_SIZE - 2] = text.back();
    text = std::string_view(cut, LINE_SIZE - 1);
  }
  if (run.options.verbosity >= 2) channelText(console_channel.get(), text);
  if (run.options.listing_level >= 2) channelText(stdout_channel.get(), text);
}

void printListingLine(std::string_view long_prefix, std::string_view short_prefix, TextMaker make,
                      const uint8_t* payload, size_t payload_len) {
  char text[LINE_SIZE];
  size_t made = 0;
  bool have_text = false;
  const std::pair<OutChannel*, uint32_t> channels[] = {{console_channel.get(), run.options.verbosity},
                                                       {stdout_channel.get(), run.options.listing_level}};
  for (auto [ch, level] : channels) {
    if (ch == nullptr || level < 2) continue;
    if (level < 5 && !ch->is_terminal && ch->line_len == 0 && payload_len <= PENDING_PAYLOAD) {
      keepPending(*ch, make, short_prefix, payload, payload_len);
      continue;
    }
    if (!have_text) {
      made = make(payload, payload_len, text);
      have_text = true;
    }
    const bool detail = level >= 5;
    eitherOn(ch, level, 5, 5, long_prefix, 2, short_prefix);
    channelText(ch, std::string_view(text, made));
    channelText(ch, detail ? "\n" : "\r");
  }
}

void printProgressAt2(const char* format, unsigned long a, unsigned long b, unsigned long c) {
  char text[LINE_SIZE];
  bool made = false;
  for (OutChannel* ch : {run.options.verbosity >= 2 ? console_channel.get() : nullptr,
                         run.options.listing_level >= 2 ? stdout_channel.get() : nullptr}) {
    if (ch == nullptr) continue;
    if (!ch->is_terminal && ch->line_len == 0) {
      const NumericProgress progress{format, {a, b, c}};
      keepPending(*ch, makeNumericProgress, {}, &progress, sizeof progress);
      continue;
    }
    if (!made) {
      formatValues(text, format, a, b, c);
      made = true;
    }
    channelText(ch, text);
  }
}

void printEither(unsigned a, unsigned b, std::string_view text_a, unsigned c, std::string_view text_b) {
  eitherOn(console_channel.get(), run.options.verbosity, a, b, text_a, c, text_b);
  eitherOn(stdout_channel.get(), run.options.listing_level, a, b, text_a, c, text_b);
}

void endProgress(unsigned n) { printEither(n, n, "\n", 2, "\r"); }

bool openErrorFile(const char* name) {
  closeErrorFile();
  error_file = openErrorStream(name);
  return error_file != nullptr;
}

FILE* errorFile() { return error_file; }

void closeErrorFile() {
  if (error_file != nullptr) std::fclose(error_file);
  error_file = nullptr;
}

int reportError(unsigned number, const char* format, ...) {
  char message[LINE_SIZE];
  va_list args;
  va_start(args, format);
  formatText(message, format, args);
  va_end(args);

  const char* category = categoryName(run.error_category);
  const char* label = run.current_file_label.c_str();
  // Keep the line that was in progress visible above the error where the
  // level shows detail.
  printAt(4, nullptr);
  printAt(1, "ERROR %s%04u: %s %s.\n", category, number, label, message);
  if (error_file != nullptr) {
    std::fprintf(error_file, "ERROR %s%04u: %s %s.\n", category, number, label, message);
  }
  ++run.scan_errors;
  ++run.file_errors;
  ++run.total_errors;
  return -1;
}

void fatalError(const char* format, ...) {
  char message[LINE_SIZE];
  va_list args;
  va_start(args, format);
  formatText(message, format, args);
  va_end(args);

  if (!haveConsoleChannel()) {
    std::fprintf(stderr, "duvirav: %s.\n", message);
  } else {
    printAt(1, nullptr);
    printAt(1, "duvirav: %s.\n", message);
  }
  std::exit(1);
}

const char* countPhrase(uint32_t count, const char* noun) {
  static char buffer[80];
  formatCount(buffer, count, noun, "no");
  return buffer;
}

const char* countPhraseCap(uint32_t count, const char* noun) {
  static char buffer[80];
  formatCount(buffer, count, noun, "No");
  return buffer;
}

int engineErrorCallback(int code, const EngineErrorReport& report) {
  switch (code) {
    case ENGINE_NOT_DATA_FILE:
      reportError(1001, "not a Korvanta file");
      break;
    case ENGINE_BAD_SLOT:
      reportError(1008, "@%06lX:%02X, invalid record size", static_cast<unsigned long>(report.page),
                  static_cast<unsigned>(report.slot & 0xFFFFu));
      break;
    default:
      reportError(1009, "database error %u", static_cast<unsigned>(code));
      break;
  }
  return -1;
}

}  // namespace kv
