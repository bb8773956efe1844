// The line discipline of the output channels on a terminal: progress lines
// shown and overwritten, and lines made later read as lines written at
// once. The terminal is a pseudo-terminal: POSIX only.
#include "core/output.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/run_state.h"
#include "tests/common/testutil.h"
#include "tests/core/output_fixture.h"

namespace {

using outputtest::OutputTest;

// A pseudo-terminal whose slave end is a stream the channels see as a
// terminal; what is written there is read back from the master end,
// byte for byte (no output processing).
class PseudoTerminal {
 public:
  PseudoTerminal() {
    int slave = -1;
    if (openpty(&master_, &slave, nullptr, nullptr, nullptr) != 0) throw std::runtime_error("openpty");
    termios mode{};
    tcgetattr(slave, &mode);
    cfmakeraw(&mode);
    tcsetattr(slave, TCSANOW, &mode);
    stream_ = fdopen(slave, "w");
  }
  ~PseudoTerminal() {
    if (stream_ != nullptr) std::fclose(stream_);
    close(master_);
  }
  // The stream; the caller takes it over (closeChannels closes a console).
  FILE* release() {
    FILE* s = stream_;
    stream_ = nullptr;
    return s;
  }
  FILE* stream() const { return stream_; }
  // Everything written until every writer has closed the terminal.
  std::string readUntilClosed() {
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(master_, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR))
      if (n > 0) text.append(buffer, static_cast<size_t>(n));
    return text;
  }
  std::string read() {
    std::string text;
    char buffer[4096];
    pollfd p{master_, POLLIN, 0};
    while (poll(&p, 1, 100) > 0 && (p.revents & POLLIN)) {
      ssize_t n = ::read(master_, buffer, sizeof buffer);
      if (n <= 0) break;
      text.append(buffer, static_cast<size_t>(n));
    }
    return text;
  }

 private:
  int master_ = -1;
  FILE* stream_ = nullptr;
};

TEST_F(OutputTest, ProgressLinesOnATerminal) {
  struct TermCase {
    const char* name;
    std::vector<const char*> writes;
    const char* expected;
  };
  const TermCase cases[] = {
      {"line over a progress line is padded", {"abcdef\r", "xy\n"}, "abcdef\rxy    \n"},
      {"longer line needs no padding", {"ab\r", "wxyz\n"}, "ab\rwxyz\n"},
      {"bare carriage return erases the progress line", {"abc\r", "\r", "z\n"}, "abc\r   \rz\n"},
      {"line feed keeps the progress line", {"abc\r", "\n"}, "abc\r\n"},
      {"text written at once", {"hello\n"}, "hello\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PseudoTerminal tty;
    run.output.openChannels(tty.release(), nullptr, nullptr);
    for (const char* w : c.writes) kv::printAt(run, 2, "%s", w);
    EXPECT_EQ(tty.read(), c.expected);
    run.output.closeChannels();
  }
}

// A numeric progress line whose text is made only when a channel needs it
// must leave every channel exactly as the same line written at once.
TEST_F(OutputTest, ProgressLinesMadeLaterReadAsLinesMadeAtOnce) {
  // Each step: a progress line with its value (value >= 0), a text
  // (text set), or an absent format committing what is pending.
  struct Step {
    long value;
    const char* text;
  };
  const Step PROGRESS_1{1, nullptr}, PROGRESS_22{22, nullptr}, COMMIT{-1, nullptr};
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"superseded by the next progress line and a text", {PROGRESS_1, PROGRESS_22, {-1, "done\n"}}},
      {"committed by an absent format", {PROGRESS_1, PROGRESS_22, COMMIT}},
      {"committed by a line feed", {PROGRESS_22, {-1, "\n"}}},
      {"committed after an empty line", {{-1, "a\n\n"}, PROGRESS_1, {-1, "\n"}}},
      {"after text still waiting for its line end", {{-1, "abc "}, PROGRESS_1, COMMIT}},
      {"erased by a bare carriage return", {PROGRESS_22, {-1, "\r"}, {-1, "\n"}, COMMIT}},
      {"covered by a shorter line", {PROGRESS_22, {-1, "xy\n"}}},
      {"followed by text and a commit", {PROGRESS_1, {-1, "ab"}, COMMIT}},
      {"made twice by two commits", {PROGRESS_1, COMMIT, COMMIT, PROGRESS_22, COMMIT}},
  };
  auto play = [this](const std::vector<Step>& steps, bool later) {
    for (const Step& step : steps) {
      if (step.text != nullptr) {
        kv::printAt2(run, "%s", step.text);
      } else if (step.value < 0) {
        kv::printAt(run, 4, nullptr);
      } else if (later) {
        kv::printProgressAt2(run, "    Page scan: %lu of %06lX\r", (unsigned long)step.value, 0xABCUL);
      } else {
        kv::printAt2(run, "    Page scan: %lu of %06lX\r", (unsigned long)step.value, 0xABCUL);
      }
    }
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string on_file[2], on_terminal[2];
    for (int later = 0; later < 2; ++later) {
      FILE* out = file();
      PseudoTerminal tty;
      run.output.openChannels(tty.release(), out, nullptr);
      play(c.steps, later == 1);
      on_file[later] = kvtest::streamContents(out);
      on_terminal[later] = tty.read();
      run.output.closeChannels();
    }
    EXPECT_EQ(on_file[1], on_file[0]);
    EXPECT_EQ(on_terminal[1], on_terminal[0]);
  }
}

// A text written as it stands reads as the same text formatted with "%s".
TEST_F(OutputTest, TextWrittenAsItStandsReadsAsFormatted) {
  const std::string long_line(600, 'a');
  const std::string texts[] = {
      "    Data scan: ",
      "employee 12 A00001  Grace Hughes",
      "\r",
      "a\rb\nc",
      long_line,
      long_line + "\n",
      long_line + "\r",
      std::string("cut\0here", 8),
  };
  std::string on_file[2], on_terminal[2];
  for (int direct = 0; direct < 2; ++direct) {
    FILE* out = file();
    PseudoTerminal tty;
    std::string shown;
    std::thread reader([&] { shown = tty.readUntilClosed(); });
    run.output.openChannels(tty.release(), out, nullptr);
    for (const std::string& text : texts) {
      if (direct == 1) {
        kv::printTextAt2(run, text);
      } else {
        kv::printAt2(run, "%s", text.c_str());
      }
      kv::printAt2(run, "\n");
    }
    run.output.closeChannels();
    reader.join();
    on_file[direct] = kvtest::streamContents(out);
    on_terminal[direct] = shown;
  }
  EXPECT_EQ(on_file[1], on_file[0]);
  EXPECT_EQ(on_terminal[1], on_terminal[0]);
  EXPECT_NE(on_file[0].find("cut\n"), std::string::npos);
}

// A listing line made later reads as the same line written at once, at
// every pair of levels, between texts, progress lines and commits.
size_t payloadAsText(const uint8_t* payload, size_t payload_len, char (&text)[kv::LINE_SIZE]) {
  const size_t n = std::min(payload_len, kv::LINE_SIZE - 1);
  std::memcpy(text, payload, n);
  return n;
}

TEST_F(OutputTest, ListingLinesMadeLaterReadAsLinesWrittenAtOnce) {
  std::mt19937 rng(1217);
  // A text that fills the line past its end, and one too long to be kept.
  const std::string long_name(560, 'n'), longer(700, 'm');
  const std::string payloads[] = {"employee 7 A00007  Ann", "archive 7 M3 (0) A00007 Ann", long_name, longer};
  for (int round = 0; round < 60; ++round) {
    SCOPED_TRACE(round);
    const unsigned verbosity = round == 0 ? 0 : rng() % 6, listing = round == 0 ? 4 : rng() % 6;
    std::vector<int> steps(12);
    for (int& step : steps) step = int(rng() % 9);
    if (round == 0) steps = {2, 4, 0, 4, 1, 6, 4};  // a line longer than a line, committed
    std::string on_file[2], on_terminal[2];
    for (int later = 0; later < 2; ++later) {
      run.options.verbosity = verbosity;
      run.options.listing_level = listing;
      FILE* out = file();
      PseudoTerminal tty;
      std::string shown;
      std::thread reader([&] { shown = tty.readUntilClosed(); });
      run.output.openChannels(tty.release(), out, nullptr);
      for (int step : steps) {
        if (step < 4) {
          const std::string& p = payloads[step];
          const auto* bytes = reinterpret_cast<const uint8_t*>(p.data());
          if (later == 1) {
            kv::printListingLine(run, "    Data @000001:02, 9: ", "    Data scan: ", payloadAsText, bytes, p.size());
          } else {
            kv::printEither(run, 5, 5, "    Data @000001:02, 9: ", 2, "    Data scan: ");
            kv::printTextAt2(run, p.substr(0, kv::LINE_SIZE - 1));
            kv::endProgress(run, 5);
          }
        } else if (step == 4) {
          kv::printAt(run, 4, nullptr);  // as an error report commits
        } else if (step == 5) {
          kv::printAt(run, 1, "ERROR DATA0028: f @000001:02, employee data (EMP_REC) - code.\n");
        } else if (step == 6) {
          kv::printProgressAt2(run, "    Record scan: record %lu @%06lX:%02lX\r", 5UL, 1UL, 2UL);
        } else if (step == 7) {
          kv::printAt3(run, "  Checking company 1");  // text left waiting for its line end
        } else {
          kv::printAt2(run, "\n");
        }
      }
      run.output.closeChannels();
      reader.join();
      on_file[later] = kvtest::streamContents(out);
      on_terminal[later] = shown;
    }
    EXPECT_EQ(on_file[1], on_file[0]) << "verbosity " << verbosity << " listing " << listing;
    EXPECT_EQ(on_terminal[1], on_terminal[0]) << "verbosity " << verbosity << " listing " << listing;
  }
}

// A scan's progress lines come far faster than a terminal can show them:
// most are kept back, yet the screen ends as if every one had been shown.
TEST_F(OutputTest, TerminalShowsFewProgressLinesOfAScanButEndsTheSame) {
  constexpr unsigned long PAGES = 3000;
  struct Case {
    const char* name;
    std::function<void()> after;  // what follows the page lines
    std::vector<std::string> screen;
  };
  const Case cases[] = {
      {"covered by a line", [this] { kv::printAt2(run, "done\n"); }, {"done", ""}},
      {"committed by an absent format", [this] { kv::printAt(run, 2, nullptr); }, {"    Page scan: 3000 of 3000", ""}},
      {"left on the screen at the end", [] {}, {"    Page scan: 3000 of 3000"}},
      {"another scan's line is shown at once",
       [this] { kv::printAt2(run, "    Index scan: employee code index\r"); },
       {"    Index scan: employee code index"}},
      {"summary of the scan kept, then committed",
       [this] {
         kv::printAt2(run, "    Page scan: 3000 pages checked, no errors found.\r");
         kv::printAt(run, 2, nullptr);
       },
       {"    Page scan: 3000 pages checked, no errors found.", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PseudoTerminal tty;
    std::string shown;
    // Read while the lines are written, so that a terminal full of them
    // cannot hold the writer up.
    std::thread reader([&] { shown = tty.readUntilClosed(); });
    run.output.openChannels(tty.release(), nullptr, nullptr);
    // A long first line: whatever is written later must cover it.
    kv::printAt2(run, "    Page scan: 1 of 3000, a first line longer than the rest\r");
    for (unsigned long page = 2; page <= PAGES; ++page)
      kv::printProgressAt2(run, "    Page scan: %lu of %lu\r", page, PAGES);
    c.after();
    run.output.closeChannels();
    reader.join();
    size_t lines_written = 0;
    for (size_t at = shown.find("Page scan: "); at != std::string::npos; at = shown.find("Page scan: ", at + 1))
      ++lines_written;
    EXPECT_LT(lines_written, PAGES / 10);
    EXPECT_EQ(kvtest::screenOf(shown), c.screen);
  }
}

TEST_F(OutputTest, TerminalStandardStreamsGetNoChannel) {
  PseudoTerminal tty;
  run.output.openChannels(nullptr, tty.stream(), tty.stream());
  kv::printAt(run, 1, "not shown\n");
  kv::printAlways(run, "not shown either\n");
  EXPECT_EQ(tty.read(), "");
  EXPECT_FALSE(kv::haveConsoleChannel(run));
}

TEST_F(OutputTest, ErrorAfterProgressOnTerminalByVerbosity) {
  // Verbosity 2: the error line takes the progress line's place, padded.
  // Verbosity 4: the progress line is kept and the error follows below.
  const struct {
    uint32_t verbosity;
    const char* expected;
  } cases[] = {
      {2, "  page 12345\rERROR PAGE0001: /f bad.\n"},
      {4, "  page 12345\r\nERROR PAGE0001: /f bad.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.verbosity);
    PseudoTerminal tty;
    run.output.openChannels(tty.release(), nullptr, nullptr);
    run.options.verbosity = c.verbosity;
    run.error_category = kv::CAT_PAGE;
    run.current_file_label = "/f";
    kv::printAt2(run, "  page 12345\r");
    kv::reportError(run, 1, "bad");
    EXPECT_EQ(tty.read(), c.expected);
    run.output.closeChannels();
  }
}

TEST_F(OutputTest, ErrorAfterProgressPadsShortLine) {
  PseudoTerminal tty;
  run.output.openChannels(tty.release(), nullptr, nullptr);
  run.current_file_label = "/f";
  kv::printAt2(run, "  a very long progress line of the page scan\r");
  kv::reportError(run, 1, "x");
  std::string line = "ERROR FILE0001: /f x.";
  std::string shown = tty.read();
  std::string progress = "  a very long progress line of the page scan";
  EXPECT_EQ(shown, progress + "\r" + line + std::string(progress.size() - line.size(), ' ') + "\n");
}

}  // namespace
