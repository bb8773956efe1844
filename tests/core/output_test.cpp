// Output channels, the line discipline on files, routing by level, error
// reports, fatal errors and count phrases (the line discipline on a
// terminal is in posix/output_terminal_test.cpp).
#include "core/output.h"

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/error_notes.h"
#include "core/run_state.h"
#include "tests/common/testutil.h"
#include "tests/core/output_fixture.h"

namespace {

using outputtest::OutputTest;

// ---------------------------------------------------------------------------
// Line discipline on a file: what a redirected standard output receives.

struct FileCase {
  const char* name;
  std::vector<const char*> writes;  // nullptr: an absent format
  // Null stands for the text built in the loop from long_run, the 511 characters and the one y
  // that still fits.
  const char* expected;
};

// A carriage return lets the next text replace the line held so far, while a line feed or an
// absent format writes it out. So page 7 followed by a bare line feed is kept, but page 2 followed
// by done leaves only done. Of a run of empty lines one is kept, and a text line starts a new run.
TEST_F(OutputTest, LineDisciplineOnAFile) {
  // One character short of the 512 that a line holds, so that of the yz written next the y is the
  // last to fit and the z is dropped.
  const std::string long_run(511, 'x');
  // Held in a variable of its own because the table keeps only its c_str() pointer, which must
  // stay valid through the loop.
  const std::string cut_then_more = long_run + "y\nnext line\nthird line\n";
  const FileCase cases[] = {
      {"plain line", {"abc\n"}, "abc\n"},
      {"line built over several writes", {"ab", "c", "d\n"}, "abcd\n"},
      {"progress line is not written", {"page 1\r", "page 2\r", "done\n"}, "done\n"},
      {"progress line committed by a line feed", {"page 7\r", "\n"}, "page 7\n"},
      {"progress line committed by an absent format", {"page 7\r", nullptr}, "page 7\n"},
      {"absent format with nothing pending writes nothing", {"a\n", nullptr}, "a\n"},
      {"empty lines collapse after a text line", {"a\n", "\n\n", "\n"}, "a\n\n"},
      {"empty lines collapse at the start", {"\n\n\n", "b\n"}, "\nb\n"},
      {"text after collapsed lines starts a new run", {"a\n\n\n", "b\n\n\n"}, "a\n\nb\n\n"},
      {"carriage return inside a text", {"abc\rxy\n"}, "xy\n"},
      {"unfinished text stays buffered", {"abc"}, ""},
      // A pending progress line is not an empty line: after a blank line the
      // line feed that commits it must not be collapsed away.
      {"progress line committed after an empty line", {"a\n\n", "page 3\r", "\n"}, "a\n\npage 3\n"},
      {"line of 512 characters is cut there", {long_run.c_str(), "yz", "\n"}, nullptr},
      // What does not fit is cut; the line end in the same text and the
      // lines after it are kept.
      {"full line keeps its line end and the lines after it",
       {long_run.c_str(), "yz\n", "next line\n", "third line\n"},
       cut_then_more.c_str()},
      {"full progress line is replaced by the next", {long_run.c_str(), "yz\r", "done\n"}, "done\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FILE* out = file();
    run.output.openChannels(nullptr, out, nullptr);
    for (const char* w : c.writes) {
      if (w == nullptr) {
        // Level 4 is the fixture's listing level, so the commit just reaches the file; at a
        // listing level of 3 a pending progress line would be dropped instead.
        kv::printAt(run, 4, nullptr);
      } else {
        kv::printAt(run, 2, "%s", w);
      }
    }
    std::string expected = c.expected ? c.expected : long_run + "y\n";
    // Read while the channel is still open, so the case of unfinished text sees what was written
    // before any close.
    EXPECT_EQ(kvtest::streamContents(out), expected);
    run.output.closeChannels();
  }
}

// A single formatted text has a tighter limit than a line built from several writes: 510 of the
// 3000 characters and the line feed remain, 511 in all. Had the line feed been cut off with the
// rest, the next text would not start on a line of its own.
TEST_F(OutputTest, OverlongFormattedTextIsCutButKeepsItsLineEnd) {
  FILE* out = file();
  run.output.openChannels(nullptr, out, nullptr);
  std::string huge(3000, 'q');
  kv::printAt(run, 1, "%s\n", huge.c_str());
  kv::printAt(run, 1, "next\n");
  EXPECT_EQ(kvtest::streamContents(out), std::string(510, 'q') + "\nnext\n");
}

// ---------------------------------------------------------------------------
// Routing by level.

TEST_F(OutputTest, EachChannelAtItsOwnLevel) {
  // It must not come from file(): TearDown would then close it a second time after closeChannels.
  FILE* console = kvtest::temporaryStream();  // the console channel owns its stream
  FILE* out = file();
  FILE* err = file();
  run.output.openChannels(console, out, err);
  run.options.verbosity = 2;
  run.options.listing_level = 4;

  for (unsigned level = 1; level <= 5; ++level) kv::printAt(run, level, "at %u\n", level);
  kv::printAlways(run, "always\n");
  kv::printAt2(run, "two\n");
  kv::printAt3(run, "three\n");
  kv::printAt4(run, "four\n");
  // The first number decides which text a channel is offered, the number before each text whether
  // it is shown. The listing at 4 reaches 3 and gets A, the console at 2 does not and gets B. In
  // the second call the listing is offered A, which needs 5, and does not fall back on B although
  // 4 would reach its 3; the console is offered B and falls short of 3.
  kv::printEither(run, 3, 3, "either A\n", 2, "either B\n");
  kv::printEither(run, 3, 5, "skipped A\n", 3, "skipped B\n");

  EXPECT_EQ(kvtest::streamContents(console), "at 1\nat 2\nalways\ntwo\neither B\n");
  EXPECT_EQ(kvtest::streamContents(out), "at 1\nat 2\nat 3\nat 4\nalways\ntwo\nthree\nfour\neither A\n");
  // The error stream takes printAt at all five levels, whatever the two options say, but nothing
  // from printAlways, the numbered calls or printEither.
  EXPECT_EQ(kvtest::streamContents(err), "at 1\nat 2\nat 3\nat 4\nat 5\n");
}

TEST_F(OutputTest, VerbosityZeroShowsOnlyPrintAlwaysOnTheConsole) {
  FILE* console = kvtest::temporaryStream();
  FILE* err = file();
  run.output.openChannels(console, nullptr, err);
  // Set after the channels are opened and still obeyed: the level counts when a line is printed,
  // not when its channel is opened.
  run.options.verbosity = 0;
  kv::printAt(run, 1, "level one\n");
  kv::printAlways(run, "always\n");
  run.error_category = kv::CAT_PAGE;
  run.current_file_label = "/d/f.dat";
  kv::reportError(run, 5, "bad");
  EXPECT_EQ(kvtest::streamContents(console), "always\n");
  // The report carries the category's name, the number padded to four digits, the file label and
  // the text, and adds the full stop itself.
  EXPECT_EQ(kvtest::streamContents(err), "level one\nERROR PAGE0005: /d/f.dat bad.\n");
}

TEST_F(OutputTest, EndProgressKeepsOrDropsTheLineByLevel) {
  FILE* console = kvtest::temporaryStream();
  FILE* out = file();
  run.output.openChannels(console, out, nullptr);
  run.options.verbosity = 2;
  run.options.listing_level = 4;
  kv::printAt2(run, "    Checking pages: 12\r");
  kv::endProgress(run, 4);  // listing 4 keeps the line; verbosity 2 makes it progress
  kv::printAt2(run, "next\n");
  EXPECT_EQ(kvtest::streamContents(out), "    Checking pages: 12\nnext\n");
  // This console is a plain file, so the replaced progress line leaves no trace, neither its text
  // nor the padding a terminal would get.
  EXPECT_EQ(kvtest::streamContents(console), "next\n");
}

// ---------------------------------------------------------------------------
// Error reports.

TEST_F(OutputTest, ReportErrorWritesLineErrorFileAndCounters) {
  kvtest::TempDir dir;
  FILE* out = file();
  run.output.openChannels(nullptr, out, nullptr);
  ASSERT_TRUE(run.output.openErrorFile(dir.file("duvirav.err").c_str()));
  run.current_file_label = "/pay/kc005cpy.dat";
  // A start other than zero shows that the total is added to, and tells it apart from the two
  // counters that start at zero.
  run.total_errors = 7;

  const struct {
    int category;
    unsigned number;
    // Numbers are padded to four digits but not cut, so 1 gives 0001 and 54321 keeps all five. A
    // category without a name, here 6, prints question marks and is still reported and counted.
    const char* line;
  } cases[] = {
      {kv::CAT_FILE, 1, "ERROR FILE0001: /pay/kc005cpy.dat msg 1."},
      {kv::CAT_PAGE, 12, "ERROR PAGE0012: /pay/kc005cpy.dat msg 12."},
      {kv::CAT_INDEX, 123, "ERROR INDEX0123: /pay/kc005cpy.dat msg 123."},
      {kv::CAT_RECORD, 1003, "ERROR RECORD1003: /pay/kc005cpy.dat msg 1003."},
      {kv::CAT_DATA, 99, "ERROR DATA0099: /pay/kc005cpy.dat msg 99."},
      {kv::CAT_CHK, 54321, "ERROR CHK54321: /pay/kc005cpy.dat msg 54321."},
      {6, 2, "ERROR ????0002: /pay/kc005cpy.dat msg 2."},
  };
  std::string expected;
  for (const auto& c : cases) {
    run.error_category = c.category;
    EXPECT_EQ(kv::reportError(run, c.number, "msg %u", c.number), -1);
    expected += std::string(c.line) + "\n";
  }
  EXPECT_EQ(kvtest::streamContents(out), expected);
  // The error file is a text file: on Windows its lines end in CR LF.
  EXPECT_EQ(kvtest::withLineFeeds(kvtest::streamContents(run.output.errorFile())), expected);
  EXPECT_EQ(run.scan_errors, 7u);
  EXPECT_EQ(run.file_errors, 7u);
  // Seven reports on top of the 7 set before make 14.
  EXPECT_EQ(run.total_errors, 14u);
}

// Two runs side by side share nothing: each prints on its own channels at
// its own levels, in its own error category, and counts its own errors.
TEST_F(OutputTest, TwoRunsPrintAndCountEachForItself) {
  kv::RunState other;
  // At level 2 the detail line printed at 3 is dropped for this run, while the count phrase
  // printed at 2 is shown.
  other.options.listing_level = 2;
  FILE* mine = file();
  FILE* theirs = file();
  run.output.openChannels(nullptr, mine, nullptr);
  other.output.openChannels(nullptr, theirs, nullptr);
  run.current_file_label = "/pay/kvbanks.dat";
  other.current_file_label = "/pay/kc001cpy.dat";
  kv::setErrorCategory(other, kv::CAT_PAGE);
  kv::reportError(run, 1, "mine");
  kv::reportError(other, 2, "theirs");
  kv::printAt3(run, "detail of mine\n");
  kv::printAt3(other, "detail of theirs\n");
  kv::printAt2(other, "%s\n", kv::countPhrase(other, other.total_errors, "error"));
  EXPECT_EQ(kvtest::streamContents(mine), "ERROR FILE0001: /pay/kvbanks.dat mine.\ndetail of mine\n");
  EXPECT_EQ(kvtest::streamContents(theirs), "ERROR PAGE0002: /pay/kc001cpy.dat theirs.\n1 error\n");
  EXPECT_EQ(run.total_errors, 1u);
  EXPECT_EQ(other.total_errors, 1u);
  // Setting the other run's category has left this one at the category a fresh run starts with.
  EXPECT_EQ(kv::errorCategory(run), kv::CAT_FILE);
  // TearDown closes the channels of run only, so these are closed here, before the fixture closes
  // the stream they write to.
  other.output.closeChannels();
}

// A fresh run's output takes nothing over from the one before it: not the
// journal it was set to, not its note handler, not the details given for an
// error it never reported.
std::vector<std::string> notes_kept;
// The note is copied into a string because it is decoded only after the report has returned.
void keepNote(void*, std::string_view note) { notes_kept.emplace_back(note); }
void dropNote(void*, std::string_view) { ADD_FAILURE() << "a note reached the last run's handler"; }

TEST_F(OutputTest, AFreshRunHasAFreshOutput) {
  kv::OutputJournal left;
  run.output.setJournal(&left);
  run.output.setNoteHandler(dropNote, nullptr);
  // Details for a report that is never made. If the reset kept them, the next report's note would
  // carry record 77, which the check of has_record would catch.
  kv::setErrorRecord(run, 77);
  kv::resetRunState(run);
  EXPECT_EQ(run.output.journal(), nullptr);
  // Set again so that the report reaches the listing whatever level the reset leaves.
  run.options.listing_level = 4;
  FILE* out = file();
  run.output.openChannels(nullptr, out, nullptr);
  // The vector belongs to the whole program, so a repeated run of this test would otherwise find
  // the notes of the run before.
  notes_kept.clear();
  run.output.setNoteHandler(keepNote, nullptr);
  kv::reportError(run, 12, "bad page");
  // With no file label set, the two spaces around it stand next to each other.
  EXPECT_EQ(kvtest::streamContents(out), "ERROR FILE0012:  bad page.\n");
  EXPECT_TRUE(left.entries.empty());
  // An assertion that ends the test, because the first note is indexed right after it.
  ASSERT_EQ(notes_kept.size(), 1u);
  kv::ErrorNote note;
  ASSERT_TRUE(kv::decodeErrorNote(notes_kept[0], note));
  EXPECT_FALSE(note.has_record);
  run.output.setNoteHandler(nullptr, nullptr);
}

TEST_F(OutputTest, ReportErrorWithoutErrorFileStillCounts) {
  FILE* out = file();
  run.output.openChannels(nullptr, out, nullptr);
  kv::reportError(run, 3, "x");
  EXPECT_EQ(run.total_errors, 1u);
  EXPECT_EQ(kvtest::streamContents(out), "ERROR FILE0003:  x.\n");
}

// The report first commits what is pending at level 4. A listing at 4 therefore keeps page 9 above
// the error, while at 3 the progress line stays pending and the error line replaces it.
TEST_F(OutputTest, ReportErrorCommitsProgressOnAFileAtLevelFour) {
  const struct {
    uint32_t listing;
    const char* expected;
  } cases[] = {
      {4, "  page 9\nERROR FILE0001:  x.\n"},
      {3, "ERROR FILE0001:  x.\n"},
  };
  for (const auto& c : cases) {
    FILE* out = file();
    run.output.openChannels(nullptr, out, nullptr);
    run.options.listing_level = c.listing;
    kv::printAt2(run, "  page 9\r");
    kv::reportError(run, 1, "x");
    EXPECT_EQ(kvtest::streamContents(out), c.expected) << "listing level " << c.listing;
    run.output.closeChannels();
  }
}

// ---------------------------------------------------------------------------
// Fatal errors.

TEST_F(OutputTest, FatalErrorWithoutConsoleGoesToStandardError) {
  // The statement runs in a child process, and the pattern is matched against that child's whole
  // standard error. The program's name in front and the full stop at the end are added by
  // fatalError.
  EXPECT_EXIT(kv::fatalError(run, "unable to open `%s' for writing", "con"), ::testing::ExitedWithCode(1),
              "^duvirav: unable to open `con' for writing\\.\n$");
}

TEST_F(OutputTest, FatalErrorWithConsoleCommitsProgressAndUsesLevelOne) {
  // Where a death test runs in a process started afresh (Windows), that
  // process makes a temporary directory of its own: the console file's
  // path is handed to it through the environment.
  const char* const handed_over = "KVTEST_CONSOLE_FILE";
  // Declared outside the branch so that the directory lasts until the file has been read. It stays
  // null in a process that was handed the path.
  std::unique_ptr<kvtest::TempDir> dir;
  std::string console_path;
  if (!kvtest::getEnvironment(handed_over, console_path)) {
    dir = std::make_unique<kvtest::TempDir>();
    console_path = dir->file("console");
  }
  kvtest::ScopedEnvironment hand_over(handed_over, console_path);
  // The console is opened inside the statement, so only the child has that channel; the parent
  // learns the result from the file. The empty pattern shows that nothing goes to standard error
  // when there is a console.
  EXPECT_EXIT(
      {
        run.output.openChannels(std::fopen(console_path.c_str(), "wb"), nullptr, nullptr);
        run.options.verbosity = 1;
        kv::printAt(run, 1, "  page 4\r");
        kv::fatalError(run, "boom %d", 3);
      },
      ::testing::ExitedWithCode(1), "^$");
  // Verbosity 1 is enough both to keep the pending progress line and to show the message below it.
  EXPECT_EQ(kvtest::readFileText(console_path), "  page 4\nduvirav: boom 3.\n");
}

// ---------------------------------------------------------------------------
// Count phrases.

TEST(CountPhrase, NumberNounAndPlural) {
  kv::RunState run;
  const struct {
    uint32_t count;
    const char* noun;
    const char* lower;
    // Differs from the lower-case form only for a count of zero, where the phrase starts with a
    // word and not a digit.
    const char* cap;
  } cases[] = {
      {0, "file", "no files", "No files"},
      {1, "bank file", "1 bank file", "1 bank file"},
      {2, "error", "2 errors", "2 errors"},
      {12, "file", "12 files", "12 files"},
      {4294967295u, "error", "4294967295 errors", "4294967295 errors"},
  };
  for (const auto& c : cases) {
    EXPECT_STREQ(kv::countPhrase(run, c.count, c.noun), c.lower);
    EXPECT_STREQ(kv::countPhraseCap(run, c.count, c.noun), c.cap);
  }
}

TEST(CountPhrase, EachKeepsItsOwnBuffer) {
  kv::RunState run;
  const char* a = kv::countPhrase(run, 3, "file");
  const char* b = kv::countPhraseCap(run, 0, "error");
  // Both phrases are compared only after the second call, so a buffer shared by the two functions
  // would show here. They are read before countPhrase is called again, which may overwrite the
  // first.
  EXPECT_STREQ(a, "3 files");
  EXPECT_STREQ(b, "No errors");
  std::string long_noun(200, 'n');
  const char* cut = kv::countPhrase(run, 5, long_noun.c_str());
  // The full phrase would be 203 characters: the 5, a space, 200 letters and the plural s. It is
  // cut to 79, which with the ending null makes 80 bytes.
  EXPECT_EQ(std::strlen(cut), 79u);
}

}  // namespace
