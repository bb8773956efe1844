// Output journals: what a check prints kept as entries and replayed later
// must reach every channel and the error file exactly as if it had been
// printed then, whatever the levels, however the entries arrive in pieces.
#ifndef _WIN32
#include <pty.h>
#include <termios.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/output.h"
#include "core/run_state.h"
#include "tests/common/testutil.h"

namespace {



#ifndef _WIN32
// The slave end of a raw pseudo-terminal as a stream the channels take for
// a terminal, and everything written to it, read from the master end.
struct Terminal {
  int master = -1;
  FILE* stream = nullptr;
  std::string shown;
  std::thread reader;

  Terminal() {
    int slave = -1;
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) throw std::runtime_error("openpty");
    termios mode{};
    tcgetattr(slave, &mode);
    cfmakeraw(&mode);
    tcsetattr(slave, TCSANOW, &mode);
    stream = fdopen(slave, "w");
    reader = std::thread([this] {
      char buffer[4096];
      ssize_t n;
      while ((n = ::read(master, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0) shown.append(buffer, static_cast<size_t>(n));
    });
  }
  // After closeChannels has closed the stream.
  std::string finish() {
    reader.join();
    close(master);
    return shown;
  }
};
#else
// No pseudo-terminals here: the console channel writes to a file, and what
// it got is read back once closeChannels has closed it.
struct Terminal {
  kvtest::TempDir dir;
  std::string path = dir.file("console");
  FILE* stream = std::fopen(path.c_str(), "wb");

  std::string finish() { return kvtest::readFileText(path); }
};
#endif

size_t payloadAsText(const uint8_t* payload, size_t length, char (&text)[kv::LINE_SIZE]) {
  const size_t n = std::min(length, kv::LINE_SIZE - 1);
  std::memcpy(text, payload, n);
  return n;
}

std::vector<std::string> notes_seen;
void keepNote(void*, std::string_view note) { notes_seen.emplace_back(note); }

// One step of what a check prints.
void printStep(kv::RunState& run, int step, std::mt19937& rng) {
  static const std::string names[] = {"employee 7 A00007  Ann", "archive 7 M3 (0) A00007 Ann", std::string(560, 'n')};
  switch (step) {
    case 0:
    case 1:
    case 2: {
      // Most of one kind; some of another whose prefix is as long.
      const std::string& p = names[rng() % 3];
      kv::printListingLine(run,
                           "    Data @000001:02, 9: ", step == 2 ? "    Data list: " : "    Data scan: ", payloadAsText,
                           reinterpret_cast<const uint8_t*>(p.data()), p.size());
      break;
    }
    case 3:
    case 4:
    case 5:
      kv::printProgressAt2(run, "    Record scan: record %lu @%06lX:%02lX\r", static_cast<unsigned long>(rng() % 5000),
                           static_cast<unsigned long>(rng() % 300), static_cast<unsigned long>(rng() % 40));
      break;
    case 6:
      kv::printProgressAt2(run, "    Page scan: %lu of %lu\r", static_cast<unsigned long>(rng() % 300), 300UL);
      break;
    case 7:
      kv::reportError(run, 28, "@%06lX:%02lX, employee data - code", 1UL, static_cast<unsigned long>(rng() % 9));
      break;
    case 8:
      kv::printAt(run, 4, nullptr);
      break;
    case 9:
      kv::printAt3(run, "  Checking company 1");
      break;
    case 10:
      kv::printAt2(run, "\n");
      break;
    case 11:
      kv::printAt(run, 1, "    %s found.\n", kv::countPhraseCap(run, unsigned(rng() % 3), "error"));
      break;
    case 12:
      kv::printEither(run, 5, 5, "    Data @000002:01, 40: ", 2, "    Data scan: ");
      break;
    case 13:
      kv::endProgress(run, 4);
      break;
    case 14:
      kv::printTextAt2(run, "default employee record");
      break;
    case 15:
      kv::printAlways(run, "Checked %u files:\n", unsigned(rng() % 9));
      break;
    case 16:
      kv::printAt4(run, "    Index scan: employee code index\r");
      break;
    default:
      kv::journalNote(run, "result " + std::to_string(rng() % 100));
      break;
  }
}

struct Printed {
  std::string out, err, errors_file;
  std::vector<std::string> screen;
  uint32_t total_errors = 0;
  std::vector<std::string> notes;
};

// Prints `steps` straight to the channels, or into a journal replayed in
// pieces of random size afterwards.
Printed printSteps(const std::vector<int>& steps, unsigned verbosity, unsigned listing, bool journalled,
                   unsigned seed) {
  kv::RunState run;
  run.options.verbosity = verbosity;
  run.options.listing_level = listing;
  run.current_file_label = "/data/kc001y111.dat";
  notes_seen.clear();
  run.output.setNoteHandler(keepNote, nullptr);
  FILE* out = kvtest::temporaryStream();
  FILE* err = kvtest::temporaryStream();
  kvtest::TempDir dir;
  const std::string errors_path = dir.file("errors.txt");
  Terminal terminal;
  run.output.openChannels(terminal.stream, out, err);
  run.output.openErrorFile(errors_path.c_str());

  std::mt19937 rng(seed);
  kv::OutputJournal journal;
  if (journalled) run.output.setJournal(&journal);
  for (int step : steps) printStep(run, step, rng);
  // A terminal that kept a progress line back shows it at the next line
  // feed; a run that ends in the middle of a line would leave on the screen
  // whichever line the time between the steps let it show.
  kv::printAlways(run, "\n");
  run.output.setJournal(nullptr);
  if (journalled) {
    std::mt19937 pieces(seed * 7 + 1);
    std::string_view rest = journal.entries;
    std::string arrived;
    while (!rest.empty() || !arrived.empty()) {
      const size_t n = std::min<size_t>(rest.size(), pieces() % 64);
      arrived.append(rest.substr(0, n));
      rest.remove_prefix(n);
      kv::JournalReplay replay;
      arrived.erase(0, kv::replayJournal(run, arrived, replay));
      if (rest.empty() && n == 0) break;
    }
    EXPECT_TRUE(arrived.empty());
  }

  Printed printed;
  printed.total_errors = run.total_errors;
  run.output.closeErrorFile();
  run.output.closeChannels();
  printed.screen = kvtest::screenOf(terminal.finish());
  printed.out = kvtest::streamContents(out);
  printed.err = kvtest::streamContents(err);
  printed.errors_file = kvtest::readFileText(errors_path);
  printed.notes = notes_seen;
  std::fclose(out);
  std::fclose(err);
  run.output.setNoteHandler(nullptr, nullptr);
  return printed;
}

TEST(OutputJournal, ReplayWritesWhatPrintingThenWouldHave) {
  std::mt19937 rng(1218);
  for (int round = 0; round < 150; ++round) {
    const unsigned verbosity = rng() % 6, listing = rng() % 6;
    SCOPED_TRACE("round " + std::to_string(round) + ", verbosity " + std::to_string(verbosity) +
                 ", listing " + std::to_string(listing));
    std::vector<int> steps(10 + rng() % 60);
    // Long runs of progress and listing lines, as scans make them, with
    // everything else between.
    for (int& step : steps) step = rng() % 3 != 0 ? int(rng() % 7) : int(rng() % 18);
    const unsigned seed = unsigned(rng());
    const Printed straight = printSteps(steps, verbosity, listing, false, seed);
    const Printed replayed = printSteps(steps, verbosity, listing, true, seed);
    EXPECT_EQ(replayed.out, straight.out);
    EXPECT_EQ(replayed.err, straight.err);
    EXPECT_EQ(replayed.errors_file, straight.errors_file);
    EXPECT_EQ(replayed.screen, straight.screen);
    EXPECT_EQ(replayed.total_errors, straight.total_errors);
    EXPECT_EQ(replayed.notes, straight.notes);
  }
}

// A scan makes a progress line per page and record: the journal of a long
// scan must not grow with it where each line only replaces the one before.
TEST(OutputJournal, RunsOfReplacedProgressLinesStayShort) {
  kv::RunState run;
  run.options.verbosity = 2;
  run.options.listing_level = 4;
  FILE* out = kvtest::temporaryStream();
  run.output.openChannels(nullptr, out, nullptr);
  kv::OutputJournal journal;
  run.output.setJournal(&journal);
  kv::printAt2(run, "  Checking company 1\n");
  const size_t before = journal.entries.size();
  kv::printProgressAt2(run, "    Record scan: record %lu @%06lX:%02lX\r", 1UL, 1UL, 1UL);
  const size_t one = journal.entries.size() - before;
  for (unsigned long n = 2; n < 100000; ++n)
    kv::printProgressAt2(run, "    Record scan: record %lu @%06lX:%02lX\r", n, 1UL, 1UL);
  EXPECT_LE(journal.entries.size() - before, 2 * one);
  // A line that no channel shows is not kept at all.
  const size_t kept = journal.entries.size();
  kv::printAt(run, 5, "detail\n");
  EXPECT_EQ(journal.entries.size(), kept);
  run.output.setJournal(nullptr);
  run.output.closeChannels();
  std::fclose(out);
}

// Replay stops at a question and at the end, handing over what they hold.
TEST(OutputJournal, ReplayStopsAtQuestionsAndTheEnd) {
  kv::RunState run;
  run.options.listing_level = 4;
  FILE* out = kvtest::temporaryStream();
  run.output.openChannels(nullptr, out, nullptr);
  kv::OutputJournal journal;
  run.output.setJournal(&journal);
  kv::journalAsk(run, "which?");
  kv::printAt2(run, "after\n");
  kv::journalEnd(run, "left");
  kv::printAt2(run, "never\n");
  run.output.setJournal(nullptr);

  std::string_view entries = journal.entries;
  kv::JournalReplay first;
  const size_t asked = kv::replayJournal(run, entries, first);
  EXPECT_TRUE(first.asked);
  EXPECT_EQ(first.question, "which?");
  EXPECT_FALSE(first.ended);
  kv::JournalReplay second;
  const size_t ended = kv::replayJournal(run, entries.substr(asked), second);
  EXPECT_TRUE(second.ended);
  EXPECT_EQ(second.end_payload, "left");
  bool end_seen = false;
  EXPECT_EQ(kv::scanJournal(entries, end_seen), asked + ended);
  EXPECT_TRUE(end_seen);
  EXPECT_LT(asked + ended, entries.size());
  run.output.closeChannels();
  std::fclose(out);
}

// An error is counted once in each process. The run's own journal counts
// it when replayed, so the run's counters pass through the values one
// process would have had; a worker counts it when made (its own lines show
// it), and the run counts it again only as it replays what the worker sent.
TEST(OutputJournal, AnErrorIsCountedOncePerProcess) {
  kv::RunState run;
  run.options.listing_level = 4;
  FILE* out = kvtest::temporaryStream();
  run.output.openChannels(nullptr, out, nullptr);

  kv::OutputJournal own;
  run.output.setJournal(&own);
  kv::reportError(run, 28, "first");
  run.output.setJournal(nullptr);
  kv::JournalReplay replay;
  kv::replayJournal(run, own.entries, replay);
  EXPECT_EQ(run.total_errors, 1u);
  EXPECT_EQ(run.file_errors, 1u);
  EXPECT_EQ(run.scan_errors, 1u);

  kvtest::Pipe ends;
  ASSERT_TRUE(ends.ok());
  kv::OutputJournal sent;
  sent.to_parent = ends.writeEnd();
  run.output.setJournal(&sent);
  kv::reportError(run, 28, "second");
  run.output.setJournal(nullptr);
  EXPECT_EQ(run.total_errors, 2u);  // the worker's own count
  ASSERT_TRUE(kv::sendJournal(sent));
  ends.closeWriteEnd();
  const std::string received = ends.readAll();
  run.total_errors = 1;  // the run's count, in the run's process
  kv::JournalReplay from_worker;
  EXPECT_EQ(kv::replayJournal(run, received, from_worker), received.size());
  EXPECT_EQ(run.total_errors, 2u);

  run.output.closeChannels();
  std::fclose(out);
}

// A maker known by a code, as the program's makers are.
size_t payloadShouted(const uint8_t* payload, size_t length, char (&text)[kv::LINE_SIZE]) {
  const size_t n = std::min(length, kv::LINE_SIZE - 1);
  for (size_t k = 0; k < n; ++k) text[k] = char(std::toupper(payload[k]));
  return n;
}
constexpr unsigned SHOUTED_CODE = kv::TEXT_MAKER_CODES - 1;

// Prints progress and listing lines whose formats, prefixes and payloads
// are in buffers of the printer, each wiped once the print returns when
// `wipe` is set; answers what standard output got at `listing`.
std::string printFromBuffers(unsigned listing, bool journalled, bool wipe) {
  kv::RunState run;
  kv::registerTextMaker(run, SHOUTED_CODE, payloadShouted);
  run.options.verbosity = 0;
  run.options.listing_level = listing;
  FILE* out = kvtest::temporaryStream();
  run.output.openChannels(nullptr, out, nullptr);
  kv::OutputJournal journal;
  if (journalled) run.output.setJournal(&journal);
  struct Line {
    const char* format;  // a progress line, or null for a listing line
    const char* short_prefix;
    const char* payload;
    kv::TextMaker make;
    bool end_line;
  };
  const Line lines[] = {
      {"    Page scan: %lu of %lu\r", nullptr, nullptr, nullptr, false},
      {nullptr, "    Data scan: ", "employee 7 A00007  Ann", payloadShouted, true},
      {nullptr, "    Data scan: ", "archive 7 M3 (0)", payloadAsText, false},
      {"    Record scan: record %lu @%06lX:%02lX\r", nullptr, nullptr, nullptr, true},
      {nullptr, "    Listing: ", "default employee record", payloadShouted, false},
      {nullptr, "    Data scan: ", "employee 9 A00009  Bo", payloadShouted, false},
      {nullptr, "    Data scan: ", "employee 10 A00010  Cy", payloadAsText, true},
  };
  unsigned long n = 40;
  for (const Line& line : lines) {
    std::string format = line.format ? line.format : "";
    std::string prefix = line.short_prefix ? line.short_prefix : "";
    std::string payload = line.payload ? line.payload : "";
    std::string long_prefix = "    Data @000001:02, " + std::to_string(n) + ": ";
    if (line.format) {
      kv::printProgressAt2(run, format.c_str(), n, n + 1, n % 7);
    } else {
      kv::printListingLine(run, long_prefix, prefix, line.make, reinterpret_cast<const uint8_t*>(payload.data()),
                           payload.size());
    }
    if (wipe) {
      for (std::string* text : {&format, &prefix, &payload, &long_prefix}) std::fill(text->begin(), text->end(), '#');
    }
    if (line.end_line) kv::printAt2(run, "\n");
    ++n;
  }
  run.output.setJournal(nullptr);
  if (journalled) {
    // As a run gets it: the bytes alone, the printer's buffers gone.
    const std::string bytes = journal.entries;
    journal = kv::OutputJournal{};
    kv::JournalReplay replay;
    EXPECT_EQ(kv::replayJournal(run, bytes, replay), bytes.size());
  }
  run.output.closeChannels();
  std::string shown = kvtest::streamContents(out);
  std::fclose(out);
  return shown;
}

// A journal is bytes that hold everything the replay needs: formats,
// prefixes and payloads travel as text, makers as their codes, so what was
// printed from buffers since wiped replays as printing then would have.
TEST(OutputJournal, ReplayNeedsNothingOfThePrinter) {
  kv::RunState run;
  ASSERT_TRUE(kv::registerTextMaker(run, SHOUTED_CODE, payloadShouted));
  // A code is one maker's.
  EXPECT_FALSE(kv::registerTextMaker(run, SHOUTED_CODE, payloadAsText));
  EXPECT_FALSE(kv::registerTextMaker(run, 0, payloadAsText));
  EXPECT_FALSE(kv::registerTextMaker(run, kv::TEXT_MAKER_CODES, payloadAsText));
  // Listing 2 to 4 keeps lines pending until a line feed; 5 makes them at once.
  for (unsigned listing : {2u, 4u, 5u}) {
    SCOPED_TRACE("listing " + std::to_string(listing));
    const std::string straight = printFromBuffers(listing, false, false);
    EXPECT_NE(straight.find("EMPLOYEE 7 A00007  ANN"), std::string::npos) << straight;
    EXPECT_EQ(printFromBuffers(listing, false, true), straight);
    EXPECT_EQ(printFromBuffers(listing, true, true), straight);
  }
}

// A maker registered with the run, as the program registers its makers at
// the run's start: kept when the run is set back.
size_t payloadReversed(const uint8_t* payload, size_t length, char (&text)[kv::LINE_SIZE]) {
  const size_t n = std::min(length, kv::LINE_SIZE - 1);
  for (size_t k = 0; k < n; ++k) text[k] = char(payload[n - 1 - k]);
  return n;
}
constexpr unsigned REVERSED_CODE = SHOUTED_CODE - 1;

TEST(OutputJournal, AMakerRegisteredWithTheRunTravelsAsItsCode) {
  kv::RunState run;
  ASSERT_TRUE(kv::registerTextMaker(run, REVERSED_CODE, payloadReversed));
  kv::resetRunState(run);
  run.options.verbosity = 0;
  run.options.listing_level = 4;
  FILE* out = kvtest::temporaryStream();
  run.output.openChannels(nullptr, out, nullptr);
  kv::OutputJournal journal;
  run.output.setJournal(&journal);
  const std::string payload = "employee 7 A00007";
  kv::printListingLine(run, "    Data @000001:02, 7: ", "    Data scan: ", payloadReversed,
                       reinterpret_cast<const uint8_t*>(payload.data()), payload.size());
  kv::printAt2(run, "\n");
  run.output.setJournal(nullptr);
  // The entry holds the payload for the maker's code, never the text made.
  EXPECT_NE(journal.entries.find(payload), std::string::npos);
  EXPECT_EQ(journal.entries.find("70000A 7 eeyolpme"), std::string::npos);
  kv::JournalReplay replay;
  EXPECT_EQ(kv::replayJournal(run, journal.entries, replay), journal.entries.size());
  run.output.closeChannels();
  EXPECT_EQ(kvtest::streamContents(out), "    Data scan: 70000A 7 eeyolpme\n");
  std::fclose(out);
}

// A progress entry whose format is not one of numbers is dropped at replay:
// its values are never read as anything else.
TEST(OutputJournal, ReplayDropsAProgressLineWithAnyOtherFormat) {
  kv::RunState run;
  run.options.listing_level = 4;
  FILE* out = kvtest::temporaryStream();
  run.output.openChannels(nullptr, out, nullptr);
  for (const char* bad : {"%s of %lu\r", "%lu%\r", "%lu %lu %lu %lu\r", "%ld\r", "%lu %n\r"}) {
    SCOPED_TRACE(bad);
    kv::OutputJournal journal;
    run.output.setJournal(&journal);
    kv::printProgressAt2(run, "    Page scan: %lu of %lu\r", 1ul, 2ul);
    run.output.setJournal(nullptr);
    // The same entry with the format of the same length swapped for `bad`.
    const std::string good = "    Page scan: %lu of %lu\r";
    std::string entries = journal.entries;
    const size_t at = entries.find(good);
    ASSERT_NE(at, std::string::npos);
    entries.replace(at, good.size(), std::string(bad) + std::string(good.size() - std::strlen(bad), ' '));
    ASSERT_EQ(entries.size(), journal.entries.size());
    kv::JournalReplay replay;
    EXPECT_EQ(kv::replayJournal(run, entries, replay), entries.size());
    kv::printAt2(run, "\n");
  }
  run.output.closeChannels();
  // The first line feed ends an empty line; no progress line was there to
  // commit.
  EXPECT_EQ(kvtest::streamContents(out), "\n");
  std::fclose(out);
}

}  // namespace
