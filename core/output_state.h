// The output's state as one object: the channels, the error file, the sink
// every print goes to and the journal it may point at, the note handler,
// the journal's fatal hook, the text makers by code, the details of the
// next error report and the count phrase buffers. The run owns one
// (`run.output`), so a run, each of its workers and each test has its own;
// the output functions of output.h reach it through the run they are handed.
#pragma once

#include <array>
#include <cstdio>
#include <memory>

#include "core/error_notes.h"
#include "core/output.h"

namespace kv {

struct OutChannel;
struct OutputSink;

class Output {
 public:
  Output();
  ~Output();
  Output(Output&&) noexcept;
  Output& operator=(Output&&) noexcept;

  // Creates the channels: the console (null stream: no console channel)
  // and standard output and standard error when they are not terminals.
  void openChannels(FILE* console, FILE* out, FILE* err);
  // Shows what a terminal kept back, flushes every channel, closes the
  // console stream and frees the channels.
  void closeChannels();
  // In a worker: a channel on `nowhere` for each channel of `set`, the
  // error file too; what the object had is let go of, never flushed or
  // closed (it is the run's).
  void openWorkerChannels(const ChannelSet& set, FILE* nowhere);
  ChannelSet channelSet() const;

  // The error file, opened for update; false when it cannot be.
  bool openErrorFile(const char* name);
  void closeErrorFile();
  FILE* errorFile() const { return error_file; }

  // Sets the journal prints go to; null: straight to the channels.
  void setJournal(OutputJournal* to);
  OutputJournal* journal() const { return journal_; }
  void setNoteHandler(JournalNoteHandler handler, void* context = nullptr) {
    note_handler = handler;
    note_context = context;
  }
  void setFatalHook(JournalFatalHook hook, void* context = nullptr) {
    fatal_hook = hook;
    fatal_context = context;
  }

  // The listing makers by code, as registerTextMaker gives them; code 0 is
  // kept for a listing whose text travels in the journal.
  using TextMakers = std::array<TextMaker, TEXT_MAKER_CODES>;

  // What the output module's pieces read and write directly.
  std::unique_ptr<OutChannel> console;
  std::unique_ptr<OutChannel> out;
  std::unique_ptr<OutChannel> err;
  FILE* error_file = nullptr;
  // The sink in use: the channels' or, while a journal is set, the journal's.
  const OutputSink* sink;
  JournalNoteHandler note_handler = nullptr;
  void* note_context = nullptr;
  JournalFatalHook fatal_hook = nullptr;
  void* fatal_context = nullptr;
  TextMakers text_makers{};
  // The code of the maker found last, tried first: a scan lists its records
  // with one maker.
  unsigned last_maker_code = 0;
  // The record, employee and pay run of the next error reported.
  ErrorNote pending_error;
  // countPhrase's and countPhraseCap's results, each overwritten by the
  // next call of the same function.
  char count_phrase[80] = {};
  char count_phrase_cap[80] = {};

 private:
  OutputJournal* journal_ = nullptr;
};

}  // namespace kv
