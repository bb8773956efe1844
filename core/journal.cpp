// Output journals: what a print would give the channels, kept as entries
// of self-contained bytes and replayed on the channels later. An entry is a
// 32-bit payload size, a kind, then the payload.
#include <algorithm>
#include <bit>
#include <cstring>
#include <initializer_list>
#include <string>
#include <type_traits>

#include "core/output.h"
#include "core/output_internal.h"
#include "core/run_state.h"
#include "platform/platform.h"

namespace kv {

namespace {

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

// Whether a channel at `level` takes a print at `needed`.
bool channelTakes(const OutChannel* channel, uint32_t level, unsigned needed) {
  return channel != nullptr && level >= needed;
}

// Whether a print at `level` reaches any channel.
bool levelTaken(RunState& run, unsigned level, bool to_stderr) {
  return channelTakes(consoleChannel(run), run.options.verbosity, level) ||
         channelTakes(stdoutChannel(run), run.options.listing_level, level) ||
         (to_stderr && stderrChannel(run) != nullptr);
}

// Whether printEither (a, b, text_a, c, text_b) writes on the channel at `level`.
bool eitherTaken(const OutChannel* channel, uint32_t level, unsigned a, unsigned b, unsigned c) {
  if (channel == nullptr) return false;
  return level >= a ? level >= b : level >= c;
}

// An unsigned number of T's width written over `at`, least significant
// byte first.
template <typename T>
void putValue(char* at, T value) {
  static_assert(std::is_unsigned_v<T>);
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(at, &value, sizeof value);  // one store, where the loop is kept as a loop
  } else {
    for (size_t k = 0; k < sizeof value; ++k) at[k] = char(uint8_t(value >> (8 * k)));
  }
}

// The same appended to `to`.
template <typename T>
void appendValue(std::string& to, T value) {
  char bytes[sizeof value];
  putValue(bytes, value);
  to.append(bytes, sizeof value);
}

// The maker of code 0: a listing whose text was made when it was
// journalled (its payload is the text).
size_t copyListingText(const uint8_t* payload, size_t payload_len, char (&text)[LINE_SIZE]) {
  const size_t n = std::min(payload_len, LINE_SIZE - 1);
  if (n > 0) std::memcpy(text, payload, n);
  return n;
}

// The code of a registered maker; 0 for one not registered. The code found
// last is tried first: a scan lists its records with one maker.
unsigned makerCode(RunState& run, TextMaker make) {
  Output& output = run.output;
  const unsigned last = output.last_maker_code;
  if (last != 0 && output.text_makers[last] == make) return last;
  for (unsigned code = 1; code < TEXT_MAKER_CODES; ++code) {
    if (output.text_makers[code] == make) {
      output.last_maker_code = code;
      return code;
    }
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

// The bytes of a numeric progress line: values, then the format.
void appendNumericProgress(std::string& to, std::string_view format, const uint64_t (&values)[3]) {
  for (uint64_t value : values) {
    char bytes[8];
    for (size_t k = 0; k < 8; ++k) bytes[k] = char(uint8_t(value >> (8 * k)));
    to.append(bytes, 8);
  }
  to.append(format);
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
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(&size, header, sizeof size);
  } else {
    for (size_t k = 0; k < 4; ++k) size |= uint32_t(uint8_t(header[k])) << (8 * k);
  }
  return size;
}

// A text of an entry as a NUL-terminated line (texts are at most a line).
const char* lineOf(std::string_view text, char (&buffer)[LINE_SIZE]) {
  const size_t n = std::min(text.size(), LINE_SIZE - 1);
  std::memcpy(buffer, text.data(), n);
  buffer[n] = '\0';
  return buffer;
}


// The journal sink: each print that some channel would take kept as an
// entry of the run's journal (it is the sink in use only while one is set).
class JournalSink {
 public:
  static void levelled(RunState& run, unsigned level, const char* text, bool to_stderr) {
    if (!levelTaken(run, level, to_stderr)) return;
    entryWithText(run, ENTRY_LEVELLED, {uint8_t(level), uint8_t(to_stderr), uint8_t(text != nullptr)}, text);
  }

  static void always(RunState& run, const char* text) {
    if (consoleChannel(run) != nullptr || stdoutChannel(run) != nullptr)
      entryWithText(run, ENTRY_ALWAYS, {uint8_t(text != nullptr)}, text);
  }

  static void textAt2(RunState& run, std::string_view text) {
    if (!levelTaken(run, 2, false)) return;
    const size_t start = beginEntry(run, ENTRY_TEXT_AT2);
    current(run)->entries.append(text);
    endEntry(run, start);
  }

  static void either(RunState& run, unsigned a, unsigned b, std::string_view text_a, unsigned c,
                     std::string_view text_b) {
    if (!eitherTaken(consoleChannel(run), run.options.verbosity, a, b, c) &&
        !eitherTaken(stdoutChannel(run), run.options.listing_level, a, b, c))
      return;
    const size_t start = beginEntry(run, ENTRY_EITHER);
    std::string& entries = current(run)->entries;
    for (unsigned level : {a, b, c}) appendValue(entries, uint32_t(level));
    appendValue(entries, uint32_t(text_a.size()));
    entries.append(text_a);
    entries.append(text_b);
    endEntry(run, start);
  }

  static void progress(RunState& run, const char* format, size_t format_len, unsigned long a, unsigned long b,
                       unsigned long c) {
    if (!levelTaken(run, 2, false)) return;
    const std::string_view text(format, format_len);
    if (replaceValues(run, text, a, b, c)) return;
    const size_t start = beginEntry(run, ENTRY_PROGRESS, true, text);
    appendNumericProgress(current(run)->entries, text, {a, b, c});
    endEntry(run, start, true, true, text);
  }

  static void listing(RunState& run, std::string_view long_prefix, std::string_view short_prefix, TextMaker make,
                      const uint8_t* payload, size_t payload_len) {
    if (!levelTaken(run, 2, false)) return;
    // A channel at level 5 keeps the line: it replaces nothing after it.
    const bool detailed = channelTakes(consoleChannel(run), run.options.verbosity, 5) ||
                          channelTakes(stdoutChannel(run), run.options.listing_level, 5);
    const unsigned code = makerCode(run, make);
    std::string& entries = current(run)->entries;
    size_t start = std::string::npos;
    if (!detailed) start = replaceableListing(run, code, short_prefix, long_prefix);
    const bool replacing = start != std::string::npos;
    size_t payload_at = 0;
    if (replacing) {
      // Only the payload is new: it is written over the old one.
      payload_at = start + ENTRY_HEADER + LISTING_FIELDS + short_prefix.size() + long_prefix.size();
    } else {
      start = beginEntry(run, ENTRY_LISTING, true, short_prefix);
      char fields[LISTING_FIELDS];
      fields[0] = char(uint8_t(code));
      putValue(fields + 1, uint32_t(short_prefix.size()));
      putValue(fields + 5, uint32_t(long_prefix.size()));
      entries.append(fields, LISTING_FIELDS);
      entries.append(short_prefix);
      entries.append(long_prefix);
      payload_at = entries.size();
    }
    // A maker with no code: the text travels instead of the payload.
    char text[LINE_SIZE];
    if (code == 0) {
      payload_len = std::min(make(payload, payload_len, text), LINE_SIZE - 1);
      payload = reinterpret_cast<const uint8_t*>(text);
    }
    entries.resize(payload_at + payload_len);
    copyBytes(entries.data() + payload_at, payload, payload_len);
    if (replacing) {
      // What endEntry leaves after a line that replaces one of its kind is
      // as it was, but for the entry's size and a journal that is full.
      putValue(entries.data() + start, uint32_t(entries.size() - start - ENTRY_HEADER));
      if (current(run)->to_parent >= 0 && entries.size() >= OutputJournal::SEND_SIZE) sendJournal(*current(run));
      return;
    }
    endEntry(run, start, true, !detailed, short_prefix);
  }

  static void errorLine(RunState& run, const char* category, unsigned number, const char* label, const char* message) {
    if (run.output.errorFile() == nullptr) return;
    // As long as fprintf would have it: the label is not cut.
    char numbered[32];
    std::snprintf(numbered, sizeof numbered, "ERROR %s%04u: ", category, number);
    const std::string line = std::string(numbered) + label + " " + message + ".\n";
    entryWithText(run, ENTRY_ERROR_LINE, {}, line.c_str());
  }

  // Counted once in each process: the run's own journal counts it when it
  // is replayed; a worker counts it now, for the lines it prints itself.
  static void countError(RunState& run) {
    entryWithText(run, ENTRY_ERROR_COUNT, {}, nullptr);
    if (current(run)->to_parent >= 0) countErrorInRun(run);
  }

  static void errorText(RunState& run, std::string_view line) {
    if (run.output.errorFile() != nullptr) entryWithBytes(run, ENTRY_ERROR_LINE, line);
  }
  static void note(RunState& run, std::string_view note) { entryWithBytes(run, ENTRY_NOTE, note); }

  static void beforeFatal(RunState& run, const char* message) {
    if (run.output.fatal_hook != nullptr) run.output.fatal_hook(run.output.fatal_context, message);
  }

  static void end(RunState& run, std::string_view payload) { entryWithBytes(run, ENTRY_END, payload); }
  static void ask(RunState& run, std::string_view question) { entryWithBytes(run, ENTRY_ASK, question); }
  static void fatal(RunState& run, const char* message) { entryWithText(run, ENTRY_FATAL, {}, message); }

 private:
  // The journal the entries go to.
  static OutputJournal* current(RunState& run) { return run.output.journal(); }

  // The fields of a listing entry before its prefixes: maker code, sizes of
  // the short and long prefix.
  static constexpr size_t LISTING_FIELDS = 1 + 4 + 4;

  // Where the last entry starts when a listing line of this maker and these
  // prefixes would replace it (it is a replaceable listing line of the same
  // maker and prefixes, so that beginEntry would cut the journal back to
  // it and endEntry would leave everything as it was); npos otherwise.
  static size_t replaceableListing(RunState& run, unsigned code, std::string_view short_prefix,
                                   std::string_view long_prefix) {
    const std::string& entries = current(run)->entries;
    const size_t start = current(run)->replaceable;
    const size_t payload_at = ENTRY_HEADER + LISTING_FIELDS + short_prefix.size() + long_prefix.size();
    if (start == std::string::npos || start > entries.size() || entries.size() - start < payload_at ||
        entries[start + 4] != char(ENTRY_LISTING))
      return std::string::npos;
    const char* fields = entries.data() + start + ENTRY_HEADER;
    if (uint8_t(fields[0]) != code || entrySize(fields + 1) != short_prefix.size() ||
        entrySize(fields + 5) != long_prefix.size())
      return std::string::npos;
    const char* kept = fields + LISTING_FIELDS;
    if (!short_prefix.empty() && std::memcmp(kept, short_prefix.data(), short_prefix.size()) != 0)
      return std::string::npos;
    kept += short_prefix.size();
    if (!long_prefix.empty() && std::memcmp(kept, long_prefix.data(), long_prefix.size()) != 0)
      return std::string::npos;
    return start;
  }

  // A progress line that would replace the last entry, a replaceable
  // progress line of the same format, leaves everything as it was but
  // for the values: they are written over that entry's in place. False
  // where the line is not such a one.
  static bool replaceValues(RunState& run, std::string_view format, uint64_t a, uint64_t b, uint64_t c) {
    std::string& entries = current(run)->entries;
    const size_t start = current(run)->replaceable;
    if (start == std::string::npos || start > entries.size() ||
        entries.size() - start != ENTRY_HEADER + NUMERIC_VALUES + format.size() ||
        entries[start + 4] != char(ENTRY_PROGRESS) ||
        std::memcmp(entries.data() + start + ENTRY_HEADER + NUMERIC_VALUES, format.data(), format.size()) != 0)
      return false;
    putNumericValues(entries.data() + start + ENTRY_HEADER, a, b, c);
    return true;
  }

  // Starts an entry; answers where it starts. `progress`: the entry is a
  // progress line of the kind `progress_text` names that leaves every line
  // empty, and replaces the last entry when that is one of the same kind that
  // may be replaced.
  static size_t beginEntry(RunState& run, EntryKind kind, bool progress = false, std::string_view progress_text = {}) {
    std::string& entries = current(run)->entries;
    if (progress && current(run)->replaceable != std::string::npos &&
        isProgressKind(current(run)->replaceable_kind, kind, progress_text))
      entries.resize(current(run)->replaceable);
    const size_t start = entries.size();
    entries.append(ENTRY_HEADER, '\0');
    entries[start + 4] = char(kind);
    return start;
  }

  // Ends the entry begun at `start`. A progress line may be replaced by the
  // next when every channel had an empty line before it: it then only
  // replaces what came before it.
  static void endEntry(RunState& run, size_t start, bool progress = false, bool replaceable = false,
                       std::string_view progress_text = {}) {
    std::string& entries = current(run)->entries;
    const uint32_t size = uint32_t(entries.size() - start - ENTRY_HEADER);
    putValue(entries.data() + start, size);
    const auto kind = EntryKind(uint8_t(entries[start + 4]));
    // A terminal shows the first of a run of one kind and keeps back the rest:
    // only a line that followed one of its own kind may be replaced.
    const bool follows_own_kind =
        current(run)->lines_clear && progress && isProgressKind(current(run)->last_progress_kind, kind, progress_text);
    current(run)->replaceable = progress && replaceable && follows_own_kind ? start : std::string::npos;
    if (current(run)->replaceable != std::string::npos) {
      // Its kind is the last progress line's.
      current(run)->replaceable_kind = current(run)->last_progress_kind;
    } else {
      current(run)->replaceable_kind.clear();
    }
    if (progress) {
      if (!follows_own_kind) setProgressKind(current(run)->last_progress_kind, kind, progress_text);
    } else {
      current(run)->last_progress_kind.clear();
    }
    current(run)->lines_clear = progress;
    if (current(run)->to_parent >= 0 && entries.size() >= OutputJournal::SEND_SIZE) sendJournal(*current(run));
  }

  static void entryWithText(RunState& run, EntryKind kind, std::initializer_list<uint8_t> fields, const char* text) {
    const size_t start = beginEntry(run, kind);
    for (uint8_t field : fields) current(run)->entries.push_back(char(field));
    if (text != nullptr) current(run)->entries.append(text);
    endEntry(run, start);
  }

  static void entryWithBytes(RunState& run, EntryKind kind, std::string_view bytes) {
    const size_t start = beginEntry(run, kind);
    current(run)->entries.append(bytes);
    endEntry(run, start);
  }
};

}  // namespace

// A constant: the journal sink's functions (see OutputSink for why a table).
constexpr OutputSink journal_sink = {
    &JournalSink::levelled,
    &JournalSink::always,
    &JournalSink::textAt2,
    &JournalSink::either,
    &JournalSink::progress,
    &JournalSink::listing,
    &JournalSink::errorLine,
    &JournalSink::countError,
    &JournalSink::errorText,
    &JournalSink::note,
    &JournalSink::beforeFatal,
    &JournalSink::end,
    &JournalSink::ask,
    &JournalSink::fatal,
};

bool registerTextMaker(RunState& run, unsigned code, TextMaker make) {
  if (code == 0 || code >= TEXT_MAKER_CODES || make == nullptr) return false;
  TextMaker& registered = run.output.text_makers[code];
  if (registered != nullptr && registered != make) return false;
  registered = make;
  return true;
}

bool sendJournal(OutputJournal& from) {
  const bool sent = writeToParent(from.to_parent, from.entries.data(), from.entries.size());
  from.entries.clear();
  // What was sent is out of reach: nothing after it replaces it.
  from.replaceable = std::string::npos;
  return sent;
}

void handleNote(RunState& run, std::string_view note) {
  if (JournalNoteHandler handler = run.output.note_handler; handler != nullptr) handler(run.output.note_context, note);
}

void journalNote(RunState& run, std::string_view note) { outputSink(run).note(run, note); }

void journalEnd(RunState& run, std::string_view payload) { outputSink(run).end(run, payload); }

void journalAsk(RunState& run, std::string_view question) { outputSink(run).ask(run, question); }

void journalFatal(RunState& run, const char* message) { outputSink(run).fatal(run, message); }

size_t replayJournal(RunState& run, std::string_view bytes, JournalReplay& replay) {
  // What is replayed goes to the channels, whatever journal is set.
  OutputJournal* const kept = run.output.journal();
  run.output.setJournal(nullptr);
  const OutputSink& channels = channel_sink;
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
        channels.levelled(run, level, has_text ? lineOf(entry.rest, line) : nullptr, to_stderr != 0);
        break;
      }
      case ENTRY_ALWAYS: {
        const char* text = entry.value<uint8_t>() ? lineOf(entry.rest, line) : nullptr;
        channels.always(run, text);
        break;
      }
      case ENTRY_TEXT_AT2:
        channels.textAt2(run, entry.rest);
        break;
      case ENTRY_EITHER: {
        const auto a = entry.value<uint32_t>();
        const auto b = entry.value<uint32_t>();
        const auto c = entry.value<uint32_t>();
        const std::string_view text_a = entry.bytes(entry.value<uint32_t>());
        if (entry.good) channels.either(run, a, b, text_a, c, entry.rest);
        break;
      }
      case ENTRY_PROGRESS: {
        const auto a = entry.value<uint64_t>();
        const auto b = entry.value<uint64_t>();
        const auto c = entry.value<uint64_t>();
        if (entry.good && entry.rest.size() < LINE_SIZE && isNumericFormat(entry.rest)) {
          const char* format = lineOf(entry.rest, line);
          channels.progress(run, format, entry.rest.size(), (unsigned long)a, (unsigned long)b, (unsigned long)c);
        }
        break;
      }
      case ENTRY_LISTING: {
        const auto code = entry.value<uint8_t>();
        const auto short_size = entry.value<uint32_t>();
        const auto long_size = entry.value<uint32_t>();
        const std::string_view short_prefix = entry.bytes(short_size);
        const std::string_view long_prefix = entry.bytes(long_size);
        const TextMaker make =
            code == 0 ? copyListingText : code < TEXT_MAKER_CODES ? run.output.text_makers[code] : nullptr;
        if (entry.good && make != nullptr) {
          channels.listing(run, long_prefix, short_prefix, make, reinterpret_cast<const uint8_t*>(entry.rest.data()),
                         entry.rest.size());
        }
        break;
      }
      case ENTRY_ERROR_LINE:
        if (FILE* error_file = run.output.errorFile(); error_file != nullptr)
          std::fwrite(entry.rest.data(), 1, entry.rest.size(), error_file);
        break;
      case ENTRY_ERROR_COUNT:
        countErrorInRun(run);
        break;
      case ENTRY_NOTE:
        handleNote(run, entry.rest);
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
  run.output.setJournal(kept);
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

}  // namespace kv
