// The end-of-run summaries from synthetic results: per-file summary at
// both levels with the good/bad filters, the error file listed again, and
// the final count.
#include "app/summaries.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "checks/driver.h"
#include "core/output.h"
#include "core/run_state.h"
#include "engine/engine.h"
#include "platform/platform.h"
#include "tests/common/test_engine.h"
#include "tests/common/testutil.h"
#include "tools/writer/records_writer.h"
#include "tools/writer/writer.h"

namespace {


// Pads with spaces but does not cut: text already at `width` or beyond comes back whole, and
// testing the size first keeps the unsigned subtraction from wrapping. "ACME LTD" at 35 gains 27
// spaces.
std::string pad(const std::string& text, size_t width) {
  return text.size() >= width ? text : text + std::string(width - text.size(), ' ');
}

// Each test feeds results straight into the driver, so the queue is never started, and captures
// standard output in a temporary stream that lines() reads back.
class SummariesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kv::platformInit();
    kvtest::testEngine();
    driver_.clearResults();
    run.options.verbosity = 2;
    run.options.listing_level = 4;
    out_ = kvtest::temporaryStream();
    run.output.openChannels(nullptr, out_, nullptr);
    // Company 5 has a company file with its name; company 6 has none.
    kvw::writeFile(dir_.file("kc005cpy.dat"), kvw::companyFile(kvw::companyRecord("ACME LTD")));
  }
  void TearDown() override {
    // The output lets go of the stream before fclose. FinalSummary has already closed its own
    // channels by now, so closing them a second time must do no harm.
    run.output.closeChannels();
    run.output.closeErrorFile();
    std::fclose(out_);
    driver_.clearResults();
  }
  // Flushes and rewinds first, so the result is all output since the test began, not just the
  // newest. Reading on to end-of-file also leaves the stream ready for further writes, as C
  // requires between reading and writing.
  std::vector<std::string> lines() {
    std::fflush(out_);
    std::rewind(out_);
    std::string text;
    // `ch` is an int so that a 0xFF byte is not taken for EOF.
    for (int ch; (ch = std::fgetc(out_)) != EOF;) text.push_back(static_cast<char>(ch));
    return kvtest::splitLines(text);
  }
  // Config (clean), company 5: company file (clean) and 2009-2010 (2
  // errors), company 6: payroll 2010-2011 (clean).
  void standardResults() {
    // The arguments are file kind, company number (0 for files of no company), closing year
    // counted from 1900, directory and error count. So 110 is listed as 2009-2010.
    driver_.addCheckResult(1, 0, 0, dir_.path(), 0);
    driver_.addCheckResult(3, 5, 0, dir_.path(), 0);
    driver_.addCheckResult(4, 5, 110, dir_.path(), 2);
    driver_.addCheckResult(4, 6, 111, dir_.path(), 0);
  }

  // `queue_` and `driver_` are built from `run`, and `driver_` from `queue_`, so the order of
  // these members matters.
  kv::RunState run;
  kvtest::TempDir dir_;
  kv::CheckQueue queue_{run, kvtest::testEngine()};
  kv::CheckDriver driver_{run, queue_};
  FILE* out_ = nullptr;
  // 35 is the width of the name column. With the 15 characters of "  Company   5: " before it and
  // two spaces after, the error count starts at column 52, the width the other lines are padded
  // to.
  const std::string acme = pad("ACME LTD", 35);
};

TEST_F(SummariesTest, FinalSummary) {
  struct Case {
    const char* name;
    uint32_t files, company, payroll, config, system, bank, errors;
    std::vector<std::string> expected;
  };
  // Kinds with a count of 0 get no line, and a count of 1 takes the singular. The last case has 9
  // files but kinds adding up to 8, so the total must come from files_checked, not from a sum.
  const Case cases[] = {
      {"nothing found", 0, 0, 0, 0, 0, 0, 0, {"No Korvanta data files were found.", "No errors found."}},
      {"nothing found but errors", 0, 0, 0, 0, 0, 0, 3, {"No Korvanta data files were found.", "3 errors found."}},
      {"one configuration file", 1, 0, 0, 1, 0, 0, 0,
       {"", "Checked 1 file:", "    1 configuration file", "", "No errors found."}},
      {"every kind in order", 9, 2, 3, 1, 1, 1, 1,
       {"", "Checked 9 files:", "    2 company files", "    3 payroll files", "    1 configuration file",
        "    1 system file", "    1 bank file", "", "1 error found."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FILE* out = kvtest::temporaryStream();
    FILE* err = kvtest::temporaryStream();
    // Takes the place of the fixture's channels, so nothing in this test reaches `out_`.
    run.output.openChannels(nullptr, out, err);
    run.files_checked = c.files;
    run.company_files = c.company;
    run.payroll_files = c.payroll;
    run.config_files = c.config;
    run.system_files = c.system;
    run.bank_files = c.bank;
    run.total_errors = c.errors;
    kv::summariseRun(run);
    for (FILE* f : {out, err}) {  // level 2: standard output and standard error alike
      std::fflush(f);
      std::rewind(f);
      std::string text;
      for (int ch; (ch = std::fgetc(f)) != EOF;) text.push_back(static_cast<char>(ch));
      EXPECT_EQ(kvtest::splitLines(text), c.expected);
    }
    run.output.closeChannels();
    std::fclose(out);
    std::fclose(err);
  }
}

TEST_F(SummariesTest, FinalSummaryHiddenBelowLevelTwo) {
  // Verbosity stays at 2, so it is the listing level alone that silences standard output.
  run.options.listing_level = 1;
  kv::summariseRun(run);
  EXPECT_TRUE(lines().empty());
}

TEST_F(SummariesTest, PerCompanyLinesWithBadFilter) {
  standardResults();
  // The last three arguments are the detail level, then whether good and bad results are shown.
  // Company 5's two files add up to 0 + 2 errors on one line; the clean configuration file and
  // company 6 drop out.
  kv::summariseFiles(run, kvtest::testEngine(), driver_.results(), 1, false, true);
  EXPECT_EQ(lines(), (std::vector<std::string>{"", dir_.path(), "  Company   5: " + acme + "  2 errors"}));
}

TEST_F(SummariesTest, PerCompanyLinesEverything) {
  standardResults();
  driver_.addCheckResult(2, 0, 0, dir_.path(), 1);
  driver_.addCheckResult(7, 0, 0, dir_.path(), 0);
  kv::summariseFiles(run, kvtest::testEngine(), driver_.results(), 1, true, true);
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         "",
                         dir_.path(),
                         pad("  Configuration file", 52) + "No errors",
                         "  Company   5: " + acme + "  2 errors",
                         "  Company   6: " + pad("<unknown company name>", 35) + "  No errors",
                         pad("  System file", 52) + "1 error",
                         pad("  Bank file", 52) + "No errors",
                     }));
}

TEST_F(SummariesTest, PerFileLinesWithBadFilter) {
  standardResults();
  // The filter works on single files at this level: company 5 keeps its heading for the payroll
  // file, but its clean company file is not listed.
  kv::summariseFiles(run, kvtest::testEngine(), driver_.results(), 2, false, true);
  EXPECT_EQ(lines(), (std::vector<std::string>{"", dir_.path(), "", "  Company   5: " + acme,
                                               pad("    Payroll data 2009-2010", 52) + "2 errors"}));
}

TEST_F(SummariesTest, PerFileLinesEverythingAcrossDirectories) {
  standardResults();
  driver_.addCheckResult(4, 5, 99, "/other", 1);
  driver_.addCheckResult(3, 5, 0, dir_.path(), 0);  // same directory node as before
  // Directories come in the order first met, and results within one in the order added. The last
  // result therefore joins the first directory, ahead of "/other", yet gets a second company 5
  // heading because company 6 came between. Names belong to a directory: company 5 is unknown in
  // "/other".
  kv::summariseFiles(run, kvtest::testEngine(), driver_.results(), 2, true, true);
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         "",
                         dir_.path(),
                         pad("  Configuration file", 52) + "No errors",
                         "",
                         "  Company   5: " + acme,
                         pad("    Company data", 52) + "No errors",
                         pad("    Payroll data 2009-2010", 52) + "2 errors",
                         "",
                         "  Company   6: <unknown company name>",
                         pad("    Payroll data 2010-2011", 52) + "No errors",
                         "",
                         "  Company   5: " + acme,
                         pad("    Company data", 52) + "No errors",
                         "",
                         "/other",
                         "",
                         "  Company   5: <unknown company name>",
                         pad("    Payroll data 1998-1999", 52) + "1 error",
                     }));
}

TEST_F(SummariesTest, GoodFilterWithOnlyBadFilesPrintsTheEmptyLineOnly) {
  driver_.addCheckResult(1, 0, 0, dir_.path(), 4);
  driver_.addCheckResult(4, 5, 110, dir_.path(), 1);
  // The leading empty line does not depend on the filter, while the directory heading needs a
  // result that passes it.
  kv::summariseFiles(run, kvtest::testEngine(), driver_.results(), 1, true, false);
  EXPECT_EQ(lines(), (std::vector<std::string>{""}));
}

TEST_F(SummariesTest, ErrorSummaryRepeatsTheErrorFile) {
  ASSERT_TRUE(run.output.openErrorFile(dir_.file("duvirav.err").c_str()));
  run.options.listing_level = 0;  // error lines only in the error file
  run.current_file_label = "/pay/kvbanks.dat";
  kv::reportError(run, 1, "one");
  kv::reportError(run, 2, "two");
  kv::reportError(run, 3, "three");
  // Raised again so that the summary reaches `out_`. The three reports above must not have, since
  // the expected lines hold each error just once.
  run.options.listing_level = 4;
  kv::summariseErrorsAgain(run);
  EXPECT_EQ(lines(), (std::vector<std::string>{"", "ERROR FILE0001: /pay/kvbanks.dat one.",
                                               "ERROR FILE0002: /pay/kvbanks.dat two.",
                                               "ERROR FILE0003: /pay/kvbanks.dat three.", ""}));
  // A later error line still goes to the end of the file.
  kv::reportError(run, 4, "four");
  // Closing first makes sure buffered lines are in the file before it is read by name.
  run.output.closeErrorFile();
  auto file_lines = kvtest::splitLines(kvtest::readFileText(dir_.file("duvirav.err")));
  // An assertion, because file_lines[3] would be out of range in a shorter file.
  ASSERT_EQ(file_lines.size(), 4u);
  EXPECT_EQ(file_lines[3], "ERROR FILE0004: /pay/kvbanks.dat four.");
}

TEST_F(SummariesTest, ErrorSummaryCutsAnOverlongLine) {
  ASSERT_TRUE(run.output.openErrorFile(dir_.file("duvirav.err").c_str()));
  run.options.listing_level = 0;
  run.current_file_label = "/" + std::string(249, 'p');
  // The full line would take 16 + 250 + 1 + 700 + 1 = 968 characters: prefix, label, space,
  // message and full stop.
  kv::reportError(run, 1, "%s", std::string(700, 'm').c_str());  // read back in two pieces
  run.options.listing_level = 4;
  kv::summariseErrorsAgain(run);
  auto got = lines();
  ASSERT_GE(got.size(), 2u);
  EXPECT_EQ(got[0], "");
  // The first piece must fill the line size exactly; what follows it is left open.
  EXPECT_EQ(got[1].size(), kv::LINE_SIZE);
  EXPECT_EQ(got[1].rfind("ERROR FILE0001: /ppp", 0), 0u);
}

}  // namespace
