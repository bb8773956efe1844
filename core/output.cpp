#include "core/output.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <type_traits>

#include "core/output_internal.h"
#include "core/run_state.h"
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
  ch.pending_prefix_len = uint32_t(prefix.size());
  if (!prefix.empty()) std::memcpy(ch.pending_prefix, prefix.data(), prefix.size());
  ch.pending_payload_len = uint32_t(payload_len);
  if (payload_len > 0) std::memcpy(ch.pending_payload, payload, payload_len);
  ch.progress_len = 1;
}

// Whether a line a channel keeps pending fits in it.
bool fitsPending(std::string_view prefix, size_t payload_len) {
  return prefix.size() <= PENDING_PREFIX && payload_len <= PENDING_PAYLOAD;
}

// Makes the text of a pending progress line and puts it where the line
// discipline would have kept it: at the start of the line, the prefix and
// the text gathered one after the other up to a full line, its length the
// progress length.
void makePendingProgress(OutChannel& ch) {
  char text[LINE_SIZE];
  const size_t made = std::min<size_t>(ch.pending_maker(ch.pending_payload, ch.pending_payload_len, text), LINE_SIZE - 1);
  const size_t prefix = ch.pending_prefix_len;
  if (prefix > 0) std::memcpy(ch.line, ch.pending_prefix, prefix);
  const size_t n = std::min(made, LINE_SIZE - prefix);
  std::memcpy(ch.line + prefix, text, n);
  ch.progress_len = uint32_t(prefix + n);
  clearPending(ch);
}

// A numeric progress line kept for later, as a channel keeps it and a
// journal holds it: its three values, 64 bits each, then its format's text.
constexpr size_t NUMERIC_VALUES = 3 * sizeof(uint64_t);

// Whether `format` is one a numeric progress line may have: text and at
// most three conversions of unsigned long values, with no NUL. What a
// journal hands over is formatted only if it is.
bool isNumericFormat(std::string_view format) {
  unsigned conversions = 0;
  for (size_t at = 0; at < format.size(); ++at) {
    if (format[at] == '\0') return false;
    if (format[at] != '%') continue;
    if (++at < format.size() && format[at] == '%') continue;
    while (at < format.size() && (format[at] == '-' || format[at] == '0')) ++at;
    size_t digits = 0;
    while (at < format.size() && format[at] >= '0' && format[at] <= '9' && ++digits <= 3) ++at;
    if (digits > 3 || at + 1 >= format.size() || format[at] != 'l') return false;
    const char conversion = format[++at];
    if ((conversion != 'u' && conversion != 'x' && conversion != 'X') || ++conversions > 3) return false;
  }
  return true;
}

// The bytes of a numeric progress line: values, then the format.
void appendNumericProgress(std::string& to, std::string_view format, const uint64_t (&values)[3]) {
  for (uint64_t value : values) {
    char bytes[8];
    for (size_t k = 0; k < 8; ++k) bytes[k] = char(uint8_t(value >> (8 * k)));
    to.append(bytes, 8);
  }
  to.append(format);
}

uint64_t valueAt(const uint8_t* bytes) {
  uint64_t value = 0;
  for (size_t k = 0; k < 8; ++k) value |= uint64_t(bytes[k]) << (8 * k);
  return value;
}

// Its text: the format made with its values, up to the carriage return
// that ends it. Nothing for a payload that is not a numeric progress line.
size_t makeNumericProgress(const uint8_t* payload, size_t payload_len, char (&text)[LINE_SIZE]) {
  if (payload_len < NUMERIC_VALUES || payload_len - NUMERIC_VALUES >= LINE_SIZE) return 0;
  char format[LINE_SIZE];
  const std::string_view given(reinterpret_cast<const char*>(payload) + NUMERIC_VALUES, payload_len - NUMERIC_VALUES);
  if (!isNumericFormat(given)) return 0;
  std::memcpy(format, given.data(), given.size());
  format[given.size()] = '\0';
  formatValues(text, format, (unsigned long)valueAt(payload), (unsigned long)valueAt(payload + 8),
               (unsigned long)valueAt(payload + 16));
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
      at = end;  // what does not fit the line is dropped; its line end is not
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

// ---------------------------------------------------------------------------
// Journal entries: a 32-bit payload size, a kind, the payload.

OutputJournal* journal = nullptr;
JournalNoteHandler note_handler = nullptr;
JournalFatalHook fatal_hook = nullptr;

enum EntryKind : uint8_t {
  ENTRY_LEVELLED = 1,  // level, to standard error, has text; text
  ENTRY_ALWAYS,        // has text; text
  ENTRY_TEXT_AT2,      // text
  ENTRY_EITHER,        // a, b, c, size of text a; text a, text b
  ENTRY_PROGRESS,      // three 64-bit values; format
  ENTRY_LISTING,       // maker code, sizes of the short and long prefix; the prefixes, payload
  ENTRY_ERROR_LINE,    // a line of the error file
  ENTRY_ERROR_COUNT,   // one more error
  ENTRY_NOTE,          // a note for the run
  ENTRY_FATAL,         // the message of a fatal error
  ENTRY_END,           // the work is done; what it leaves
  ENTRY_ASK,           // a question to the run
};
constexpr size_t ENTRY_HEADER = 5;

bool channelTakes(const OutChannel* channel, uint32_t level, unsigned needed) {
  return channel != nullptr && level >= needed;
}

// Whether a print at `level` reaches any channel.
bool levelTaken(unsigned level, bool to_stderr) {
  return channelTakes(console_channel.get(), run.options.verbosity, level) ||
         channelTakes(stdout_channel.get(), run.options.listing_level, level) ||
         (to_stderr && stderr_channel != nullptr);
}

// Whether printEither (a, b, text_a, c, text_b) writes on the channel at `level`.
bool eitherTaken(const OutChannel* channel, uint32_t level, unsigned a, unsigned b, unsigned c) {
  if (channel == nullptr) return false;
  return level >= a ? level >= b : level >= c;
}

void appendBytes(std::string& to, const void* bytes, size_t count) {
  to.append(static_cast<const char*>(bytes), count);
}

// An unsigned number of T's width, least significant byte first.
template <typename T>
void appendValue(std::string& to, T value) {
  static_assert(std::is_unsigned_v<T>);
  for (size_t k = 0; k < sizeof value; ++k) to.push_back(char(uint8_t(value >> (8 * k))));
}

// The listing makers by code; code 0 is kept for a listing whose text was
// made when it was journalled (its payload is the text).
TextMaker text_makers[TEXT_MAKER_CODES] = {};

size_t copyListingText(const uint8_t* payload, size_t payload_len, char (&text)[LINE_SIZE]) {
  const size_t n = std::min(payload_len, LINE_SIZE - 1);
  if (n > 0) std::memcpy(text, payload, n);
  return n;
}

// The code of a registered maker; 0 for one not registered.
unsigned makerCode(TextMaker make) {
  for (unsigned code = 1; code < TEXT_MAKER_CODES; ++code) {
    if (text_makers[code] == make) return code;
  }
  return 0;
}

// Whether `kept` is the kind of progress line of an entry of `kind` with
// `text` (its format or listing prefix).
bool isProgressKind(const std::string& kept, EntryKind kind, std::string_view text) {
  return kept.size() == text.size() + 1 && kept[0] == char(kind) && std::string_view(kept).substr(1) == text;
}

void setProgressKind(std::string& kept, EntryKind kind, std::string_view text) {
  kept.assign(1, char(kind));
  kept.append(text);
}

// Starts an entry; answers where it starts. `progress`: the entry is a
// progress line of the kind `progress_text` names that leaves every line
// empty, and replaces the last entry when that is one of the same kind that
// may be replaced.
size_t beginEntry(EntryKind kind, bool progress = false, std::string_view progress_text = {}) {
  std::string& entries = journal->entries;
  if (progress && journal->replaceable != std::string::npos && isProgressKind(journal->replaceable_kind, kind, progress_text))
    entries.resize(journal->replaceable);
  const size_t start = entries.size();
  entries.append(ENTRY_HEADER, '\0');
  entries[start + 4] = char(kind);
  return start;
}

// Ends the entry begun at `start`. A progress line may be replaced by the
// next when every channel had an empty line before it: it then only
// replaces what came before it.
void endEntry(size_t start, bool progress = false, bool replaceable = false, std::string_view progress_text = {}) {
  std::string& entries = journal->entries;
  const uint32_t size = uint32_t(entries.size() - start - ENTRY_HEADER);
  for (size_t k = 0; k < 4; ++k) entries[start + k] = char(uint8_t(size >> (8 * k)));
  const auto kind = EntryKind(uint8_t(entries[start + 4]));
  // A terminal shows the first of a run of one kind and keeps back the rest:
  // only a line that followed one of its own kind may be replaced.
  const bool follows_own_kind = journal->lines_clear && progress && isProgressKind(journal->last_progress_kind, kind, progress_text);
  journal->replaceable = progress && replaceable && follows_own_kind ? start : std::string::npos;
  if (journal->replaceable != std::string::npos) {
    // Its kind is the last progress line's.
    journal->replaceable_kind = journal->last_progress_kind;
  } else {
    journal->replaceable_kind.clear();
  }
  if (progress) {
    if (!follows_own_kind) setProgressKind(journal->last_progress_kind, kind, progress_text);
  } else {
    journal->last_progress_kind.clear();
  }
  journal->lines_clear = progress;
  if (journal->to_parent >= 0 && entries.size() >= OutputJournal::SEND_SIZE) sendJournal(*journal);
}

void journalText(EntryKind kind, std::initializer_list<uint8_t> fields, const char* text) {
  const size_t start = beginEntry(kind);
  for (uint8_t field : fields) journal->entries.push_back(char(field));
  if (text != nullptr) journal->entries.append(text);
  endEntry(start);
}

void journalLevelled(unsigned level, const char* text, bool to_stderr) {
  if (!levelTaken(level, to_stderr)) return;
  journalText(ENTRY_LEVELLED, {uint8_t(level), uint8_t(to_stderr), uint8_t(text != nullptr)}, text);
}

// A cursor over one entry's payload; every read is checked against its end.
struct EntryReader {
  std::string_view rest;
  bool good = true;

  // An unsigned number of T's width, least significant byte first.
  template <typename T>
  T value() {
    static_assert(std::is_unsigned_v<T>);
    T v{};
    if (rest.size() < sizeof v) {
      good = false;
      return v;
    }
    for (size_t k = 0; k < sizeof v; ++k) v = T(v | T(uint8_t(rest[k])) << (8 * k));
    rest.remove_prefix(sizeof v);
    return v;
  }
  std::string_view bytes(size_t n) {
    if (rest.size() < n) {
      good = false;
      return {};
    }
    const std::string_view part = rest.substr(0, n);
    rest.remove_prefix(n);
    return part;
  }
};

// The payload size in an entry's header.
uint32_t entrySize(const char* header) {
  uint32_t size = 0;
  for (size_t k = 0; k < 4; ++k) size |= uint32_t(uint8_t(header[k])) << (8 * k);
  return size;
}

// A text of an entry as a NUL-terminated line (texts are at most a line).
const char* lineOf(std::string_view text, char (&buffer)[LINE_SIZE]) {
  const size_t n = std::min(text.size(), LINE_SIZE - 1);
  std::memcpy(buffer, text.data(), n);
  buffer[n] = '\0';
  return buffer;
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
  if (journal != nullptr) return journalLevelled(level, text, true);
  printLevelled(level, text, true);
}

void printAlways(const char* format, ...) {
  char buffer[LINE_SIZE];
  va_list args;
  va_start(args, format);
  const char* text = formatOrNull(buffer, format, args);
  va_end(args);
  if (journal != nullptr) {
    if (console_channel != nullptr || stdout_channel != nullptr) journalText(ENTRY_ALWAYS, {uint8_t(text != nullptr)}, text);
    return;
  }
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
    if (journal != nullptr) return journalLevelled(level, text, false); \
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
  if (journal != nullptr) {
    if (!levelTaken(2, false)) return;
    const size_t start = beginEntry(ENTRY_TEXT_AT2);
    journal->entries.append(text);
    endEntry(start);
    return;
  }
  if (run.options.verbosity >= 2) channelText(console_channel.get(), text);
  if (run.options.listing_level >= 2) channelText(stdout_channel.get(), text);
}

void printListingLine(std::string_view long_prefix, std::string_view short_prefix, TextMaker make,
                      const uint8_t* payload, size_t payload_len) {
  if (journal != nullptr) {
    if (!levelTaken(2, false)) return;
    // A channel at level 5 keeps the line: it replaces nothing after it.
    const bool detailed = channelTakes(console_channel.get(), run.options.verbosity, 5) ||
                          channelTakes(stdout_channel.get(), run.options.listing_level, 5);
    const size_t start = beginEntry(ENTRY_LISTING, true, short_prefix);
    std::string& entries = journal->entries;
    const unsigned code = makerCode(make);
    appendValue(entries, uint8_t(code));
    appendValue(entries, uint32_t(short_prefix.size()));
    appendValue(entries, uint32_t(long_prefix.size()));
    entries.append(short_prefix);
    entries.append(long_prefix);
    if (code != 0) {
      appendBytes(entries, payload, payload_len);
    } else {
      // A maker with no code: the text travels instead.
      char text[LINE_SIZE];
      appendBytes(entries, text, std::min(make(payload, payload_len, text), LINE_SIZE - 1));
    }
    endEntry(start, true, !detailed, short_prefix);
    return;
  }
  char text[LINE_SIZE];
  size_t made = 0;
  bool have_text = false;
  const std::pair<OutChannel*, uint32_t> channels[] = {{console_channel.get(), run.options.verbosity},
                                                       {stdout_channel.get(), run.options.listing_level}};
  for (auto [ch, level] : channels) {
    if (ch == nullptr || level < 2) continue;
    if (level < 5 && !ch->is_terminal && ch->line_len == 0 && fitsPending(short_prefix, payload_len)) {
      keepPending(*ch, make, short_prefix, payload, payload_len);
      continue;
    }
    if (!have_text) {
      made = std::min(make(payload, payload_len, text), LINE_SIZE - 1);
      have_text = true;
    }
    const bool detail = level >= 5;
    eitherOn(ch, level, 5, 5, long_prefix, 2, short_prefix);
    channelText(ch, std::string_view(text, made));
    channelText(ch, detail ? "\n" : "\r");
  }
}

namespace {
// printProgressAt2 with its values.
void progressAt2(const char* format, unsigned long a, unsigned long b, unsigned long c) {
  if (journal != nullptr) {
    if (!levelTaken(2, false)) return;
    const std::string_view text = format;
    const size_t start = beginEntry(ENTRY_PROGRESS, true, text);
    appendNumericProgress(journal->entries, text, {a, b, c});
    endEntry(start, true, true, text);
    return;
  }
  char text[LINE_SIZE];
  bool made = false;
  // The bytes a channel keeps for the line, made once.
  char kept[PENDING_PAYLOAD];
  size_t kept_len = 0;
  for (OutChannel* ch : {run.options.verbosity >= 2 ? console_channel.get() : nullptr,
                         run.options.listing_level >= 2 ? stdout_channel.get() : nullptr}) {
    if (ch == nullptr) continue;
    if (!ch->is_terminal && ch->line_len == 0) {
      if (kept_len == 0) {
        const size_t format_len = std::strlen(format);
        if (format_len <= PENDING_PAYLOAD - NUMERIC_VALUES) {
          const uint64_t values[3] = {a, b, c};
          for (size_t v = 0; v < 3; ++v) {
            for (size_t k = 0; k < 8; ++k) kept[8 * v + k] = char(uint8_t(values[v] >> (8 * k)));
          }
          std::memcpy(kept + NUMERIC_VALUES, format, format_len);
          kept_len = NUMERIC_VALUES + format_len;
        }
      }
      if (kept_len != 0) {
        keepPending(*ch, makeNumericProgress, {}, kept, kept_len);
        continue;
      }
    }
    if (!made) {
      formatValues(text, format, a, b, c);
      made = true;
    }
    channelText(ch, text);
  }
}
}  // namespace

void printProgressAt2(const char* format, ...) {
  // One unsigned long for each conversion, as the compiler checks the calls.
  unsigned long values[3] = {};
  va_list args;
  va_start(args, format);
  size_t taken = 0;
  for (const char* p = format; *p != '\0' && taken < 3; ++p) {
    if (*p != '%') continue;
    if (p[1] == '%') {
      ++p;
      continue;
    }
    values[taken++] = va_arg(args, unsigned long);
  }
  va_end(args);
  progressAt2(format, values[0], values[1], values[2]);
}

void printEither(unsigned a, unsigned b, std::string_view text_a, unsigned c, std::string_view text_b) {
  if (journal != nullptr) {
    if (!eitherTaken(console_channel.get(), run.options.verbosity, a, b, c) &&
        !eitherTaken(stdout_channel.get(), run.options.listing_level, a, b, c))
      return;
    const size_t start = beginEntry(ENTRY_EITHER);
    std::string& entries = journal->entries;
    for (unsigned level : {a, b, c}) appendValue(entries, uint32_t(level));
    appendValue(entries, uint32_t(text_a.size()));
    entries.append(text_a);
    entries.append(text_b);
    endEntry(start);
    return;
  }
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

  const char* category = categoryName(errorCategory());
  const char* label = run.current_file_label.c_str();
  // Keep the line that was in progress visible above the error where the
  // level shows detail.
  printAt(4, nullptr);
  printAt(1, "ERROR %s%04u: %s %s.\n", category, number, label, message);
  if (journal != nullptr) {
    if (error_file != nullptr) {
      // As long as fprintf would have it: the label is not cut.
      char numbered[32];
      std::snprintf(numbered, sizeof numbered, "ERROR %s%04u: ", category, number);
      const std::string line = std::string(numbered) + label + " " + message + ".\n";
      journalText(ENTRY_ERROR_LINE, {}, line.c_str());
    }
    journalText(ENTRY_ERROR_COUNT, {}, nullptr);
  } else if (error_file != nullptr) {
    std::fprintf(error_file, "ERROR %s%04u: %s %s.\n", category, number, label, message);
  }
  // Counted once in each process: the run's own journal counts it when it
  // is replayed; a worker counts it now, for the lines it prints itself.
  if (journal != nullptr && journal->to_parent < 0) return -1;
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

  if (journal != nullptr && fatal_hook != nullptr) fatal_hook(message);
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

bool registerTextMaker(unsigned code, TextMaker make) {
  if (code == 0 || code >= TEXT_MAKER_CODES || make == nullptr) return false;
  if (text_makers[code] != nullptr && text_makers[code] != make) return false;
  text_makers[code] = make;
  return true;
}

ChannelSet channelSet() {
  return {console_channel != nullptr, stdout_channel != nullptr, stderr_channel != nullptr, error_file != nullptr};
}

void openWorkerChannels(const ChannelSet& set, FILE* nowhere) {
  // The streams the worker had are the run's: let go of, never flushed or
  // closed.
  for (auto* channel : {&console_channel, &stdout_channel, &stderr_channel}) channel->reset();
  error_file = nullptr;
  if (nowhere == nullptr) return;
  if (set.console) console_channel = makeChannel(nowhere, false);
  if (set.out) stdout_channel = makeChannel(nowhere, false);
  if (set.err) stderr_channel = makeChannel(nowhere, false);
  if (set.error_file) error_file = nowhere;
}

void setOutputJournal(OutputJournal* to) { journal = to; }

OutputJournal* outputJournal() { return journal; }

bool sendJournal(OutputJournal& from) {
  const bool sent = writeToParent(from.to_parent, from.entries.data(), from.entries.size());
  from.entries.clear();
  // What was sent is out of reach: nothing after it replaces it.
  from.replaceable = std::string::npos;
  return sent;
}

void setJournalNoteHandler(JournalNoteHandler handler) { note_handler = handler; }

void journalNote(std::string_view note) {
  if (journal == nullptr) {
    if (note_handler != nullptr) note_handler(note);
    return;
  }
  const size_t start = beginEntry(ENTRY_NOTE);
  journal->entries.append(note);
  endEntry(start);
}

void setJournalFatalHook(JournalFatalHook hook) { fatal_hook = hook; }

void journalEnd(std::string_view payload) {
  if (journal == nullptr) return;
  const size_t start = beginEntry(ENTRY_END);
  journal->entries.append(payload);
  endEntry(start);
}

void journalAsk(std::string_view question) {
  if (journal == nullptr) return;
  const size_t start = beginEntry(ENTRY_ASK);
  journal->entries.append(question);
  endEntry(start);
}

size_t replayJournal(std::string_view bytes, JournalReplay& replay) {
  // What is replayed goes to the channels, whatever journal is set.
  OutputJournal* const kept = journal;
  journal = nullptr;
  size_t used = 0;
  while (!replay.ended && !replay.fatal && !replay.asked && bytes.size() - used >= ENTRY_HEADER) {
    const uint32_t size = entrySize(bytes.data() + used);
    if (bytes.size() - used - ENTRY_HEADER < size) break;  // not all of it yet
    const auto kind = EntryKind(uint8_t(bytes[used + 4]));
    EntryReader entry{bytes.substr(used + ENTRY_HEADER, size)};
    used += ENTRY_HEADER + size;
    char line[LINE_SIZE];
    switch (kind) {
      case ENTRY_LEVELLED: {
        const auto level = entry.value<uint8_t>();
        const auto to_stderr = entry.value<uint8_t>();
        const auto has_text = entry.value<uint8_t>();
        printLevelled(level, has_text ? lineOf(entry.rest, line) : nullptr, to_stderr != 0);
        break;
      }
      case ENTRY_ALWAYS: {
        const char* text = entry.value<uint8_t>() ? lineOf(entry.rest, line) : nullptr;
        channelText(console_channel.get(), text);
        channelText(stdout_channel.get(), text);
        break;
      }
      case ENTRY_TEXT_AT2:
        if (run.options.verbosity >= 2) channelText(console_channel.get(), entry.rest);
        if (run.options.listing_level >= 2) channelText(stdout_channel.get(), entry.rest);
        break;
      case ENTRY_EITHER: {
        const auto a = entry.value<uint32_t>();
        const auto b = entry.value<uint32_t>();
        const auto c = entry.value<uint32_t>();
        const std::string_view text_a = entry.bytes(entry.value<uint32_t>());
        if (entry.good) printEither(a, b, text_a, c, entry.rest);
        break;
      }
      case ENTRY_PROGRESS: {
        const auto a = entry.value<uint64_t>();
        const auto b = entry.value<uint64_t>();
        const auto c = entry.value<uint64_t>();
        if (entry.good && entry.rest.size() < LINE_SIZE && isNumericFormat(entry.rest)) {
          const char* format = lineOf(entry.rest, line);
          progressAt2(format, (unsigned long)a, (unsigned long)b, (unsigned long)c);
        }
        break;
      }
      case ENTRY_LISTING: {
        const auto code = entry.value<uint8_t>();
        const auto short_size = entry.value<uint32_t>();
        const auto long_size = entry.value<uint32_t>();
        const std::string_view short_prefix = entry.bytes(short_size);
        const std::string_view long_prefix = entry.bytes(long_size);
        const TextMaker make = code == 0 ? copyListingText : code < TEXT_MAKER_CODES ? text_makers[code] : nullptr;
        if (entry.good && make != nullptr) {
          printListingLine(long_prefix, short_prefix, make, reinterpret_cast<const uint8_t*>(entry.rest.data()),
                           entry.rest.size());
        }
        break;
      }
      case ENTRY_ERROR_LINE:
        if (error_file != nullptr) std::fwrite(entry.rest.data(), 1, entry.rest.size(), error_file);
        break;
      case ENTRY_ERROR_COUNT:
        ++run.scan_errors;
        ++run.file_errors;
        ++run.total_errors;
        break;
      case ENTRY_NOTE:
        if (note_handler != nullptr) note_handler(entry.rest);
        break;
      case ENTRY_FATAL:
        replay.fatal = true;
        replay.fatal_message.assign(entry.rest);
        break;
      case ENTRY_END:
        replay.ended = true;
        replay.end_payload.assign(entry.rest);
        break;
      case ENTRY_ASK:
        replay.asked = true;
        replay.question.assign(entry.rest);
        break;
    }
  }
  journal = kept;
  return used;
}

size_t scanJournal(std::string_view bytes, bool& ended) {
  size_t used = 0;
  while (!ended && bytes.size() - used >= ENTRY_HEADER) {
    const uint32_t size = entrySize(bytes.data() + used);
    if (bytes.size() - used - ENTRY_HEADER < size) break;
    ended = EntryKind(uint8_t(bytes[used + 4])) == ENTRY_END;
    used += ENTRY_HEADER + size;
  }
  return used;
}

void journalFatal(const char* message) {
  if (journal == nullptr) return;
  journalText(ENTRY_FATAL, {}, message);
}

}  // namespace kv
