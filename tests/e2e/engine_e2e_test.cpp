// The engine scans as users meet them: kvcheck run on a directory of data
// files from the writer, standard output redirected.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "tests/common/testutil.h"
#include "tools/writer/damage.h"
#include "tools/writer/records_writer.h"
#include "tools/writer/writer.h"

namespace {

using Lines = std::vector<std::string>;
// Handed to the builder and the damage helpers, and the divisor for the expected page count. It
// must equal the page size kvw::bankFile uses, or pagesLine() gives a wrong number.
constexpr uint32_t PAGE = 512;

// Bank records enough to fill several pages.
std::vector<std::vector<uint8_t>> banks(int count) {
  // Counting up from 100000 gives each record its own six-digit sort code: 30 records run from
  // 100000 to 100029.
  std::vector<std::vector<uint8_t>> out;
  for (int i = 0; i < count; ++i) {
    char sort_code[16];
    std::snprintf(sort_code, sizeof sort_code, "%06d", 100000 + i);
    out.push_back(kvw::bankRecord(sort_code, "Bank " + std::to_string(i), "Branch"));
  }
  return out;
}

// The lines of a run about its one file, up to the file's closing line,
// with the directory part of error lines cut.
Lines fileLines(const kvtest::RunResult& result, const std::string& dir) {
  Lines out;
  // Taken by value because the line is edited below.
  for (std::string line : kvtest::splitLines(result.out)) {
    // The temporary directory differs from run to run; cutting it, with its slash, leaves text
    // that can be compared.
    size_t at = line.find(dir + "/");
    if (at != std::string::npos) line.erase(at, dir.size() + 1);
    // Four spaces mark the detail lines of a file, so "  Checking ..." with its two is dropped.
    // The line is stored before the test for the closing line, which therefore is the last element
    // and can be read with lines.back(). That test must match a whole line, so a scan's "..., no
    // errors found." does not end the loop.
    if (line.rfind("    ", 0) == 0 || line.rfind("ERROR", 0) == 0) out.push_back(line);
    // The file's closing line ends them; the run summaries follow.
    if (std::regex_match(line, std::regex("    (No errors|[0-9]+ errors?) found\\."))) break;
  }
  return out;
}

std::string pagesLine(size_t bytes) {
  return "    Page scan: " + std::to_string(bytes / PAGE) + " pages checked, no errors found.";
}

// check() stores the given bytes as the bank file of dir_ and runs kvcheck on that file alone. The
// tests build or damage the bytes in memory first, then compare what fileLines() keeps of the
// output.
class EngineE2E : public ::testing::Test {
 protected:
  kvtest::RunResult check(const std::vector<uint8_t>& file, std::vector<std::string> options = {"-p", "-r", "-d"}) {
    kvw::writeFile(dir_.file(kvw::bankFileName()), file);
    // The keyword comes after the directory, as it selects among that directory's files.
    options.push_back(dir_.path());
    options.push_back("bank");
    return kvtest::runKvcheck(options, dir_.path());
  }
  kvtest::TempDir dir_;
};

TEST_F(EngineE2E, CleanBankFile) {
  std::vector<uint8_t> file = kvw::bankFile(banks(30));
  kvtest::RunResult result = check(file);
  EXPECT_EQ(result.status, 0) << result.out << result.err;
  Lines lines = fileLines(result, dir_.path());
  // Every bank record, and the special record directory.
  const std::string records = std::to_string(30 + 1);
  EXPECT_EQ(lines, (Lines{pagesLine(file.size()), "    Record scan: " + records + " records read, no errors found.",
                          "    Data scan: " + records + " records read, no errors found.",
                          "    No errors found."}));
}

// After this damage the file gets no further scans, so none of the three scan summary lines may
// appear, the page scan's own included.
TEST_F(EngineE2E, DamagedPageStopsTheFileAfterOneError) {
  std::vector<uint8_t> file = kvw::bankFile(banks(30));
  kvw::linkPastEnd(file, PAGE, 2);
  kvtest::RunResult result = check(file);
  EXPECT_EQ(result.status, 1);
  Lines lines = fileLines(result, dir_.path());
  Lines errors;
  for (const auto& line : lines) {
    if (line.rfind("ERROR", 0) == 0) errors.push_back(line);
    EXPECT_EQ(line.find("pages checked"), std::string::npos) << line;
    EXPECT_EQ(line.find("Record scan"), std::string::npos) << line;
    EXPECT_EQ(line.find("Data scan"), std::string::npos) << line;
  }
  // Must be an ASSERT, since the lines below index errors[0].
  ASSERT_EQ(errors.size(), 1u) << result.out;
  EXPECT_EQ(errors[0].substr(0, 16), "ERROR PAGE0001: ");
  EXPECT_EQ(errors[0].substr(errors[0].size() - 8), " page 2.");
}

TEST_F(EngineE2E, FreeUnitsMismatchAndTheScansGoOn) {
  std::vector<uint8_t> file = kvw::bankFile(banks(3));
  const uint32_t page = 2;
  uint8_t units = file[kvw::pageOffset(PAGE, page) + 1];
  // Adding 2 makes the stored count differ from the true one whatever it was, even if the byte
  // wraps round.
  kvw::setFreeUnits(file, PAGE, page, uint8_t(units + 2));
  kvtest::RunResult result = check(file);
  EXPECT_EQ(result.status, 1);
  Lines lines = fileLines(result, dir_.path());
  int errors = 0;
  for (const auto& line : lines) errors += line.rfind("ERROR PAGE0001: ", 0) == 0;
  EXPECT_EQ(errors, 1) << result.out;
  // Keeps size() - 3 below from wrapping round on a short list.
  ASSERT_GE(lines.size(), 3u);
  // The three bank records and the special record directory make 4. Unlike the damaged link above,
  // this error lets the later scans run.
  EXPECT_EQ(lines[lines.size() - 3], "    Record scan: 4 records read, no errors found.");
  EXPECT_EQ(lines[lines.size() - 2], "    Data scan: 4 records read, no errors found.");
  EXPECT_EQ(lines.back(), "    1 error found.");
}

TEST_F(EngineE2E, RecordWithAMissingPieceIsReportedByBothScans) {
  kvw::DataFileBuilder builder(PAGE);
  builder.addRecord(kvw::TYPE_BANK, kvw::bankRecord("112233", "First", "Branch"));
  // 1500 bytes do not fit in a page of 512, so the record is stored in several pieces and has a
  // link to damage.
  uint32_t long_id = builder.addRecord(0x0200, std::vector<uint8_t>(1500, 7));
  builder.addRecord(kvw::TYPE_BANK, kvw::bankRecord("445566", "Second", "Branch"));
  std::vector<uint8_t> file = builder.finish();
  // Size divided by PAGE is the number of pages, so nine more than that is a page the file does
  // not have.
  kvw::setNextPiece(file, PAGE, long_id, kvw::recordId(uint32_t(file.size() / PAGE) + 9, 1));
  kvtest::RunResult result = check(file);
  EXPECT_EQ(result.status, 1);
  char id[24];
  // Shows the low 24 bits of the id, then its high 8 bits: 0x01000002 becomes "@000002:01".
  std::snprintf(id, sizeof id, "@%06X:%02X", long_id & 0xFFFFFF, long_id >> 24);
  Lines lines = fileLines(result, dir_.path());
  Lines errors;
  for (const auto& line : lines)
    if (line.rfind("ERROR", 0) == 0) errors.push_back(line);
  ASSERT_EQ(errors.size(), 2u) << result.out;
  EXPECT_EQ(errors[0].rfind("ERROR RECORD1003: ", 0), 0u) << errors[0];
  EXPECT_NE(errors[0].find(std::string(id) + ", unable to read/expand data."), std::string::npos) << errors[0];
  EXPECT_EQ(errors[1].rfind("ERROR DATA1003: ", 0), 0u) << errors[1];
  EXPECT_NE(errors[1].find(std::string(id) + ", unable to read/expand data."), std::string::npos) << errors[1];
  // The unreadable record is still counted: three added records and the directory make 4. The
  // closing line then adds up the errors of both scans, one each.
  EXPECT_EQ(lines[lines.size() - 2], "    Data scan: 4 records read, 1 error found.");
  EXPECT_EQ(lines.back(), "    2 errors found.");
}

// Following the links without a check would go round for ever here; the run must end and report
// one error for the record. The 2 records read are the long one and the special record directory.
TEST_F(EngineE2E, PiecesThatLoopEndTheRecordNotTheRun) {
  kvw::DataFileBuilder builder(PAGE);
  uint32_t long_id = builder.addRecord(0x0200, std::vector<uint8_t>(1500, 7));
  std::vector<uint8_t> file = builder.finish();
  kvw::setNextPiece(file, PAGE, long_id, long_id);  // the first piece names itself
  kvtest::RunResult result = check(file, {"-r", "-d"});
  EXPECT_EQ(result.status, 1) << result.out;
  EXPECT_NE(result.out.find("    Data scan: 2 records read, 1 error found."), std::string::npos) << result.out;
}

}  // namespace
