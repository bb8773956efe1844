// Printing by level, error reports, fatal errors and count phrases. Each
// print makes its text and hands it to the sink the output's setJournal chose:
// the channels, or a journal.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/error_notes.h"
#include "core/output.h"
#include "core/output_internal.h"
#include "core/run_state.h"

namespace kv {

namespace {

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

// The word for zero takes the plural like every count but 1: with noun "file" and zero "no", 0
// gives "no files", 1 gives "1 file" and 2 gives "2 files". The result is cut to 79 characters.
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

// Pointer and sink change together, so the journal's sink is chosen exactly when there is a
// journal to write to.
void Output::setJournal(OutputJournal* to) {
  journal_ = to;
  sink = to != nullptr ? &journal_sink : &channel_sink;
}

void countErrorInRun(RunState& run) {
  ++run.scan_errors;
  ++run.file_errors;
  ++run.total_errors;
}

// Unlike printAt2 to printAt4, it passes true for `to_stderr`, so the text is offered to standard
// error as well. A null format reaches the sink as a null text.
void printAt(RunState& run, unsigned level, const char* format, ...) {
  char buffer[LINE_SIZE];
  va_list args;
  va_start(args, format);
  const char* text = formatOrNull(buffer, format, args);
  va_end(args);
  outputSink(run).levelled(run, level, text, true);
}

void printAlways(RunState& run, const char* format, ...) {
  char buffer[LINE_SIZE];
  va_list args;
  va_start(args, format);
  const char* text = formatOrNull(buffer, format, args);
  va_end(args);
  outputSink(run).always(run, text);
}

// The text lives in the function's own buffer, so the sink must be done with it, or have copied
// it, when the call returns.
#define KV_PRINT_AT_N(name, level)                         \
  void name(RunState& run, const char* format, ...) {       \
    char buffer[LINE_SIZE];                                \
    va_list args;                                          \
    va_start(args, format);                                \
    const char* text = formatOrNull(buffer, format, args); \
    va_end(args);                                          \
    outputSink(run).levelled(run, level, text, false);             \
  }

KV_PRINT_AT_N(printAt2, 2)
KV_PRINT_AT_N(printAt3, 3)
KV_PRINT_AT_N(printAt4, 4)

#undef KV_PRINT_AT_N

void printTextAt2(RunState& run, std::string_view text) {
  // As printAt2 ("%s", text) would have it: cut to LINE_SIZE - 1
  // characters, keeping a line end that ended a longer text, and up to any NUL.
  if (const size_t nul = text.find('\0'); nul != std::string_view::npos) text = text.substr(0, nul);
  // Declared outside the block because `text` may view it until the sink call below.
  char cut[LINE_SIZE];
  if (text.size() > LINE_SIZE - 1) {
    std::memcpy(cut, text.data(), LINE_SIZE - 1);
    // The line end replaces the last character kept, at index LINE_SIZE - 2. No NUL is added, as
    // the view carries its length.
    if (text.back() == '\n' || text.back() == '\r') cut[LINE_SIZE - 2] = text.back();
    text = std::string_view(cut, LINE_SIZE - 1);
  }
  outputSink(run).textAt2(run, text);
}

void printListingLine(RunState& run, std::string_view long_prefix, std::string_view short_prefix, TextMaker make,
                      const uint8_t* payload, size_t payload_len) {
  outputSink(run).listing(run, long_prefix, short_prefix, make, payload, payload_len);
}

// Hands on the format and its values unformatted. The format must not be null here, as the scan
// reads it at once.
void printProgressAt2(RunState& run, const char* format, ...) {
  // One unsigned long for each conversion, as the compiler checks the calls.
  unsigned long values[3] = {};
  va_list args;
  va_start(args, format);
  size_t taken = 0;
  const char* p = format;
  // For "%lu of %lu%%\r" the two conversions fill values[0] and values[1], "%%" takes nothing and
  // values[2] stays 0. After three values the loop still runs to the NUL, because `p - format` is
  // the length handed on.
  for (; *p != '\0'; ++p) {
    if (*p != '%' || taken == 3) continue;
    if (p[1] == '%') {
      ++p;
      continue;
    }
    values[taken++] = va_arg(args, unsigned long);
  }
  va_end(args);
  outputSink(run).progress(run, format, size_t(p - format), values[0], values[1], values[2]);
}

void printProgressValues(RunState& run, const char* format, size_t format_len, unsigned long a, unsigned long b,
                         unsigned long c) {
  outputSink(run).progress(run, format, format_len, a, b, c);
}

void printEither(RunState& run, unsigned a, unsigned b, std::string_view text_a, unsigned c, std::string_view text_b) {
  outputSink(run).either(run, a, b, text_a, c, text_b);
}

void endProgress(RunState& run, unsigned n) { printEither(run, n, n, "\n", 2, "\r"); }

// Returns -1 whatever the sink does with the report.
int reportError(RunState& run, unsigned number, const char* format, ...) {
  char message[LINE_SIZE];
  va_list args;
  va_start(args, format);
  formatText(message, format, args);
  va_end(args);

  // In a worker this may call the hook for the category, so it comes before the first print of the
  // report.
  const char* category = categoryName(errorCategory(run));
  // Points into the run's own string, which must stay unchanged until the note is encoded.
  const char* label = run.current_file_label.c_str();
  // Keep the line that was in progress visible above the error where the
  // level shows detail.
  printAt(run, 4, nullptr);
  // Number 12 in category PAGE starts the line "ERROR PAGE0012: "; a number above 9999 prints all
  // its digits. The message was already cut to a line, and the whole is cut again.
  printAt(run, 1, "ERROR %s%04u: %s %s.\n", category, number, label, message);
  outputSink(run).errorLine(run, category, number, label, message);
  outputSink(run).countError(run);
  // The run's report gathers the error, with the record it names, from a
  // note kept with the output.
  ErrorNote note = takeErrorDetails(run);
  note.category = category;
  note.number = number;
  note.label = label;
  note.message = message;
  journalNote(run, encodeErrorNote(note));
  return -1;
}

// Counts no error and sends no note; a quiet place is also kept out of the error file.
void reportUnsearched(RunState& run, std::string_view place, std::string_view reason, bool quiet) {
  const std::string line = "unable to search `" + std::string(place) + "': " + std::string(reason) + ".\n";
  if (quiet) {
    // Printed through "%s" because a path may hold percent signs.
    printAt(run, 5, "%s", line.c_str());
    return;
  }
  printAt(run, 4, nullptr);
  printAt(run, 1, "%s", line.c_str());
  // Gets the whole line, where the prints above cut it to LINE_SIZE - 1 characters.
  outputSink(run).errorText(run, line);
}

// Does not return. The message is stored in the run before it is shown, so it is in place when the
// exit handlers run.
void fatalError(RunState& run, const char* format, ...) {
  char message[LINE_SIZE];
  va_list args;
  va_start(args, format);
  formatText(message, format, args);
  va_end(args);

  outputSink(run).beforeFatal(run, message);
  // Kept for the exit handler, which tells the run's report what happened.
  run.fatal_message = message;
  run.fatal_error = true;
  // With no console channel the message goes straight to standard error, past the sink.
  if (!haveConsoleChannel(run)) {
    std::fprintf(stderr, "duvirav: %s.\n", message);
  } else {
    printAt(run, 1, nullptr);
    printAt(run, 1, "duvirav: %s.\n", message);
  }
  // Runs the exit handlers and static destructors, but not the destructors of local objects in the
  // callers.
  std::exit(1);
}

// The result points into the run's output, so two calls in one print would show the same phrase
// twice. countPhraseCap has its own buffer, so one call of each can share a print.
const char* countPhrase(RunState& run, uint32_t count, const char* noun) {
  char (&buffer)[80] = run.output.count_phrase;
  formatCount(buffer, count, noun, "no");
  return buffer;
}

const char* countPhraseCap(RunState& run, uint32_t count, const char* noun) {
  char (&buffer)[80] = run.output.count_phrase_cap;
  formatCount(buffer, count, noun, "No");
  return buffer;
}

}  // namespace kv
