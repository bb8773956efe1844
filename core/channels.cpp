// The output channels and their line discipline: the console, and standard
// output and standard error when redirected; progress lines that a later
// line replaces, kept back on a terminal and made late on a file; the error
// file; and the sink that writes to them.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>

#include "core/output_internal.h"
#include "core/run_state.h"
#include "platform/platform.h"

namespace kv {

namespace {

// A terminal shows at most one progress line of the same scan in this time.
constexpr int64_t PROGRESS_INTERVAL_MS = 50;

std::unique_ptr<OutChannel> makeChannel(FILE* stream, bool owns_stream) {
  auto channel = std::make_unique<OutChannel>();
  channel->stream = stream;
  channel->is_terminal = isTerminal(stream);
  channel->owns_stream = owns_stream;
  return channel;
}

void writeBytes(OutChannel& ch, const char* bytes, size_t count) {
  if (count > 0) std::fwrite(bytes, 1, count, ch.stream);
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
  copyBytes(ch.pending_prefix, prefix.data(), prefix.size());
  ch.pending_payload_len = uint32_t(payload_len);
  copyBytes(ch.pending_payload, payload, payload_len);
  ch.progress_len = 1;
}

// keepPending of a numeric progress line: its values, then its format.
// A run of lines of one format, one for each page or record a scan reads,
// only changes the values that the channel keeps.
void keepNumericProgress(OutChannel& ch, std::string_view format, uint64_t a, uint64_t b, uint64_t c) {
  const bool same_format = ch.pending_maker == makeNumericProgress && ch.pending_prefix_len == 0 &&
                           ch.pending_payload_len == NUMERIC_VALUES + format.size() &&
                           std::memcmp(ch.pending_payload + NUMERIC_VALUES, format.data(), format.size()) == 0;
  if (!same_format) {
    ch.pending_maker = makeNumericProgress;
    ch.pending_prefix_len = 0;
    ch.pending_payload_len = uint32_t(NUMERIC_VALUES + format.size());
    std::memcpy(ch.pending_payload + NUMERIC_VALUES, format.data(), format.size());
  }
  putNumericValues(ch.pending_payload, a, b, c);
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

// printEither on one channel, at the channel's level.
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

// The channel sink: each print written at once on the channels that take it.
class ChannelSink {
 public:
  static void levelled(RunState& run, unsigned level, const char* text, bool to_stderr) {
    if (run.options.verbosity >= level) channelText(run.output.console.get(), text);
    if (run.options.listing_level >= level) channelText(run.output.out.get(), text);
    if (to_stderr) channelText(run.output.err.get(), text);
  }

  static void always(RunState& run, const char* text) {
    channelText(run.output.console.get(), text);
    channelText(run.output.out.get(), text);
  }

  static void textAt2(RunState& run, std::string_view text) {
    if (run.options.verbosity >= 2) channelText(run.output.console.get(), text);
    if (run.options.listing_level >= 2) channelText(run.output.out.get(), text);
  }

  static void either(RunState& run, unsigned a, unsigned b, std::string_view text_a, unsigned c,
                     std::string_view text_b) {
    eitherOn(run.output.console.get(), run.options.verbosity, a, b, text_a, c, text_b);
    eitherOn(run.output.out.get(), run.options.listing_level, a, b, text_a, c, text_b);
  }

  // A file or pipe that has gathered no text below level 5 only keeps the
  // line in case a line feed commits it: it keeps what makes its text.
  static void listing(RunState& run, std::string_view long_prefix, std::string_view short_prefix, TextMaker make,
                      const uint8_t* payload, size_t payload_len) {
    char text[LINE_SIZE];
    size_t made = 0;
    bool have_text = false;
    const std::pair<OutChannel*, uint32_t> channels[] = {{run.output.console.get(), run.options.verbosity},
                                                         {run.output.out.get(), run.options.listing_level}};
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

  // As listing, the values and format kept where the line is only kept.
  static void progress(RunState& run, const char* format, size_t format_len, unsigned long a, unsigned long b,
                       unsigned long c) {
    char text[LINE_SIZE];
    bool made = false;
    for (OutChannel* ch : {run.options.verbosity >= 2 ? run.output.console.get() : nullptr,
                           run.options.listing_level >= 2 ? run.output.out.get() : nullptr}) {
      if (ch == nullptr) continue;
      if (!ch->is_terminal && ch->line_len == 0) {
        if (format_len <= PENDING_PAYLOAD - NUMERIC_VALUES) {
          keepNumericProgress(*ch, std::string_view(format, format_len), a, b, c);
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

  static void errorLine(RunState& run, const char* category, unsigned number, const char* label, const char* message) {
    if (FILE* error_file = run.output.error_file; error_file != nullptr)
      std::fprintf(error_file, "ERROR %s%04u: %s %s.\n", category, number, label, message);
  }

  static void countError(RunState& run) { countErrorInRun(run); }
  static void errorText(RunState& run, std::string_view line) {
    if (FILE* error_file = run.output.error_file; error_file != nullptr)
      std::fwrite(line.data(), 1, line.size(), error_file);
  }
  static void note(RunState& run, std::string_view note) { handleNote(run, note); }
  static void beforeFatal(RunState&, const char*) {}
  static void end(RunState&, std::string_view) {}
  static void ask(RunState&, std::string_view) {}
  static void fatal(RunState&, const char*) {}
};

}  // namespace

// A constant: the channel sink's functions (see OutputSink for why a table).
constexpr OutputSink channel_sink = {
    &ChannelSink::levelled,
    &ChannelSink::always,
    &ChannelSink::textAt2,
    &ChannelSink::either,
    &ChannelSink::progress,
    &ChannelSink::listing,
    &ChannelSink::errorLine,
    &ChannelSink::countError,
    &ChannelSink::errorText,
    &ChannelSink::note,
    &ChannelSink::beforeFatal,
    &ChannelSink::end,
    &ChannelSink::ask,
    &ChannelSink::fatal,
};

OutChannel* consoleChannel(RunState& run) { return run.output.console.get(); }
OutChannel* stdoutChannel(RunState& run) { return run.output.out.get(); }
OutChannel* stderrChannel(RunState& run) { return run.output.err.get(); }

Output::Output() : sink(&channel_sink) {}
Output::~Output() = default;
Output::Output(Output&&) noexcept = default;
Output& Output::operator=(Output&&) noexcept = default;

void Output::openChannels(FILE* console_stream, FILE* out_stream, FILE* err_stream) {
  console.reset();
  out.reset();
  err.reset();
  if (console_stream != nullptr) console = makeChannel(console_stream, true);
  // A standard stream that is a terminal shows what the console shows
  // already: it gets no channel of its own.
  if (out_stream != nullptr && !isTerminal(out_stream)) out = makeChannel(out_stream, false);
  if (err_stream != nullptr && !isTerminal(err_stream)) err = makeChannel(err_stream, false);
}

void Output::closeChannels() {
  for (auto* channel : {&console, &out, &err}) {
    if (!*channel) continue;
    showKeptProgress(**channel);
    std::fflush((*channel)->stream);
    if ((*channel)->owns_stream) std::fclose((*channel)->stream);
    channel->reset();
  }
}

bool Output::openErrorFile(const char* name) {
  closeErrorFile();
  error_file = openErrorStream(name);
  return error_file != nullptr;
}

void Output::closeErrorFile() {
  if (error_file != nullptr) std::fclose(error_file);
  error_file = nullptr;
}

ChannelSet Output::channelSet() const {
  return {console != nullptr, out != nullptr, err != nullptr, error_file != nullptr};
}

void Output::openWorkerChannels(const ChannelSet& set, FILE* nowhere) {
  // The streams the worker had are the run's: let go of, never flushed or
  // closed.
  for (auto* channel : {&console, &out, &err}) channel->reset();
  error_file = nullptr;
  if (nowhere == nullptr) return;
  if (set.console) console = makeChannel(nowhere, false);
  if (set.out) out = makeChannel(nowhere, false);
  if (set.err) err = makeChannel(nowhere, false);
  if (set.error_file) error_file = nowhere;
}

bool haveConsoleChannel(RunState& run) { return run.output.console != nullptr; }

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

}  // namespace kv
