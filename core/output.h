// Every line kvcheck shows goes through here: three output channels with a
// line discipline for progress lines, print operations that route a message
// by its level, the numbered error report with its error file, fatal
// errors and count phrases.
//
// Levels: 1 errors and fatal messages, 2 banner, headings and closing
// lines, 3 to 5 more detail. The console shows levels up to the verbosity,
// a redirected standard output up to the listing level, a redirected
// standard error everything printed with printAt.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <type_traits>

#define KV_PRINTF(fmt_index, first_arg) __attribute__((format(printf, fmt_index, first_arg)))

namespace kv {

// The run every output function prints for: its options give the levels,
// its counters count the errors reported and its output holds the channels.
struct RunState;

constexpr size_t LINE_SIZE = 512;
constexpr size_t PROGRESS_KEY_SIZE = 32;
constexpr size_t PENDING_PAYLOAD = 576;

constexpr size_t PENDING_PREFIX = 64;

// Makes a text from a payload of bytes; answers its length, at most
// LINE_SIZE - 1, with no NUL, carriage return or line feed in it. A maker
// must take any payload, however short or odd.
using TextMaker = size_t (*)(const uint8_t* payload, size_t payload_len, char (&text)[LINE_SIZE]);

// Journals name a maker by a code (1 to TEXT_MAKER_CODES - 1) that is the
// same in every process of the program, so that a journal made in one
// process is replayed in another with that process's maker. A maker is
// registered with the run's output once, before any journal is made or
// replayed (the run's set-up registers the records' makers; a run set back
// keeps them). False when the code is out of range or taken by another
// maker.
constexpr unsigned TEXT_MAKER_CODES = 16;
bool registerTextMaker(RunState& run, unsigned code, TextMaker make);

// The channels and the error file are the run's output's (`run.output`,
// core/output_state.h). Whether the run has a console channel:
bool haveConsoleChannel(RunState& run);

// Console if verbosity >= level; standard output if listing level >= level;
// standard error always. A null format commits pending progress lines.
void printAt(RunState& run, unsigned level, const char* format, ...) KV_PRINTF(3, 4);
// Console and standard output whatever the levels; never standard error.
void printAlways(RunState& run, const char* format, ...) KV_PRINTF(2, 3);
void printAt2(RunState& run, const char* format, ...) KV_PRINTF(2, 3);
void printAt3(RunState& run, const char* format, ...) KV_PRINTF(2, 3);
void printAt4(RunState& run, const char* format, ...) KV_PRINTF(2, 3);
// printAt2 ("%s", text), without formatting.
void printTextAt2(RunState& run, std::string_view text);
// A data scan's listing line, as printEither (5, 5, long_prefix, 2,
// short_prefix), then printTextAt2 of the text `make` makes of `payload`,
// then endProgress (5) write it. Where a channel would only keep the line
// in case a line feed commits it (a file or pipe at level 2 to 4 with no
// text gathered), the short prefix (at most PENDING_PREFIX bytes) and the
// payload (at most PENDING_PAYLOAD bytes) are copied and the text made only
// if that happens; elsewhere it is made at once. Lines of one short prefix
// are progress lines of one kind.
void printListingLine(RunState& run, std::string_view long_prefix, std::string_view short_prefix, TextMaker make,
                      const uint8_t* payload, size_t payload_len);
// printAt2 of a progress line made of numbers: `format` has conversions
// of one to three unsigned long values only (%lu, %lx, %lX with the flags
// '-' and '0' and a width), each given after it, and ends with its one line
// end, a carriage return, after some text. Where a channel would only keep
// the line in case a line feed commits it, the format and values are copied
// and the text made only if that happens. Lines of one format are progress
// lines of one kind.
void printProgressAt2(RunState& run, const char* format, ...) KV_PRINTF(2, 3);

// The conversions of a numeric progress format (text and at most three of
// %lu, %lx and %lX, with the flags '-' and '0' and a width of up to three
// digits, and no NUL); -1 for a format that is not one.
constexpr int numericConversions(std::string_view format) {
  int conversions = 0;
  for (size_t at = 0; at < format.size(); ++at) {
    if (format[at] == '\0') return -1;
    if (format[at] != '%') continue;
    if (++at < format.size() && format[at] == '%') continue;
    while (at < format.size() && (format[at] == '-' || format[at] == '0')) ++at;
    size_t digits = 0;
    while (at < format.size() && format[at] >= '0' && format[at] <= '9' && ++digits <= 3) ++at;
    if (digits > 3 || at + 1 >= format.size() || format[at] != 'l') return -1;
    const char conversion = format[++at];
    if ((conversion != 'u' && conversion != 'x' && conversion != 'X') || ++conversions > 3) return -1;
  }
  return conversions;
}

// The format of a progress line that a scan prints for every page or
// record it reads, checked when the program is compiled: a numeric progress
// format with `Values` conversions that ends with its carriage return.
template <int Values>
class ProgressFormat {
 public:
  consteval ProgressFormat(const char* format) : text_(format), length_(std::string_view(format).size()) {
    const std::string_view view(format);
    // Not a constant expression, so a format that fails does not compile.
    if (numericConversions(view) != Values || view.empty() || view.back() != '\r' ||
        view.find_first_of("\r\n") != view.size() - 1)
      throw "not a progress format with as many conversions as values";
  }
  const char* text() const { return text_; }
  size_t length() const { return length_; }

 private:
  const char* text_;
  size_t length_;
};

// printProgressAt2 for those lines, without reading the format to find its
// values: printed for every page and record, it is kept cheap.
void printProgressValues(RunState& run, const char* format, size_t format_len, unsigned long a, unsigned long b,
                         unsigned long c);
template <typename... Values>
  requires(sizeof...(Values) >= 1 && sizeof...(Values) <= 3 && (std::is_same_v<Values, unsigned long> && ...))
void printScanProgress(RunState& run, ProgressFormat<int(sizeof...(Values))> format, Values... values) {
  const unsigned long given[3] = {values...};
  printProgressValues(run, format.text(), format.length(), given[0], given[1], given[2]);
}
// On console and standard output with their level L: if L >= a, write A
// when L >= b; otherwise write B when L >= c. Texts are not formats.
void printEither(RunState& run, unsigned a, unsigned b, std::string_view text_a, unsigned c, std::string_view text_b);
// At level n or more the current line is kept; at 2 to n-1 it becomes a
// progress line.
void endProgress(RunState& run, unsigned n);

// Reports one check error: "ERROR %s%04u: %s %s." with the category, the
// number, the current file label and the message, on the channels and in
// the error file; counts it per scan, file and run. Returns -1.
int reportError(RunState& run, unsigned number, const char* format, ...) KV_PRINTF(3, 4);
// A place the run could not search: "unable to search `%s': %s." with the
// place and the reason, at level 1 on the channels and in the error file;
// a `quiet` place at level 5 on the channels only. It is no error of a
// check: no error is counted.
void reportUnsearched(RunState& run, std::string_view place, std::string_view reason, bool quiet);
// "duvirav: %s." and exit with status 1. Does not return.
[[noreturn]] void fatalError(RunState& run, const char* format, ...) KV_PRINTF(2, 3);

// "no files", "12 files", "1 file". The run's output keeps an 80-byte buffer
// for each; a call overwrites the previous result of the same function.
const char* countPhrase(RunState& run, uint32_t count, const char* noun);
const char* countPhraseCap(RunState& run, uint32_t count, const char* noun);

// ---------------------------------------------------------------------------
// Output journals
//
// While a journal is set, the print operations above, error reports, fatal
// errors and notes write entries to it instead of the channels (counting
// errors as ever); replaying the entries later writes to the channels just
// what the operations would have written then. A file checked by a worker
// keeps its output so, and the run replays the journals in the order of the
// files. Entries no channel would take are not kept, and of a run of
// progress lines of one kind (one format, or one listing prefix) that only
// replace one another on every channel, the first and the last are kept:
// a terminal would show the first and keep the others back, each replacing
// the one before.
//
// Entries are bytes that hold everything they need: texts, numbers in a
// fixed width and order, and the codes of listing makers, never an address
// of the process that made them. So a journal made by a worker, whether a
// copy of the run or a program started afresh, is replayed by the run.
struct OutputJournal {
  std::string entries;
  // Where the last entry starts if a progress line that follows may take
  // its place (npos otherwise), and whether every channel has an empty line
  // after the last entry.
  size_t replaceable = std::string::npos;
  // The kinds of progress line (an entry kind, then the format or the
  // listing prefix) of that entry, and of the last entry if it is a
  // progress line (empty otherwise).
  std::string replaceable_kind;
  std::string last_progress_kind;
  bool lines_clear = false;
  // A worker's pipe: entries gathered are sent there in pieces of this size.
  intptr_t to_parent = -1;
  static constexpr size_t SEND_SIZE = 65536;
};

// Which channels a run has, and whether it has an error file: all a worker
// needs to know of them to journal what the run would show (the output's
// channelSet and openWorkerChannels).
struct ChannelSet {
  bool console = false;
  bool out = false;
  bool err = false;
  bool error_file = false;
};

// The journal entries go to is set on the run's output (setJournal).
// Sends the entries gathered in a worker's journal; false if they could not be.
bool sendJournal(OutputJournal& journal);

// A note for the run (the result of a check): with no journal it goes to
// the note handler at once, else when it is replayed. The handler is called
// with the context it was set with (the output's setNoteHandler).
using JournalNoteHandler = void (*)(void* context, std::string_view note);
void journalNote(RunState& run, std::string_view note);
// Called by fatalError while a journal is set, with the message, before
// anything is written. It may leave the process, or replay what came
// before and clear the journal, fatalError then going on as without one.
// The hook is called with the context it was set with (the output's
// setFatalHook).
using JournalFatalHook = void (*)(void* context, const char* message);
// The last entry of a worker's journal: its work is done, and `payload` is
// handed to whoever replays it.
void journalEnd(RunState& run, std::string_view payload);
// A worker's question to the run, answered when it is replayed.
void journalAsk(RunState& run, std::string_view question);
// A fatal error with `message` (a worker's fatal hook writes it).
void journalFatal(RunState& run, const char* message);

struct JournalReplay {
  bool ended = false;  // an end entry was replayed: its payload
  std::string end_payload;
  bool asked = false;  // a question was replayed (to be answered)
  std::string question;
  bool fatal = false;  // a fatal error was met (not acted on)
  std::string fatal_message;
};
// Replays the whole entries at the start of `bytes` and answers the bytes
// they took; stops after an end entry or a question, or at a fatal error.
size_t replayJournal(RunState& run, std::string_view bytes, JournalReplay& replay);
// Looks through the whole entries at the start of `bytes` without replaying
// them, stopping after an end entry (`ended` then set); answers the bytes
// looked through.
size_t scanJournal(std::string_view bytes, bool& ended);

}  // namespace kv
