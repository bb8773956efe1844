// The signature scan as users meet it: data files made by the writer and
// then damaged with runs of 0C 00 words, checked by the built kvcheck.

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/common/testutil.h"
#include "tools/writer/records_writer.h"
#include "tools/writer/writer.h"

namespace {

using kvtest::runKvcheck;
using Lines = std::vector<std::string>;

void putSignature(std::vector<uint8_t>& bytes, size_t offset, size_t words) {
  for (size_t i = 0; i < words; ++i) {
    bytes.at(offset + 2 * i) = 0x0C;
    bytes.at(offset + 2 * i + 1) = 0x00;
  }
}

// The lines from the file's announcement up to its closing count line.
Lines fileSection(const std::string& out, const std::string& announcement) {
  const Lines lines = kvtest::splitLines(out);
  auto begin = std::find(lines.begin(), lines.end(), announcement);
  if (begin == lines.end()) return {};
  auto end = std::find_if(begin, lines.end(), [](const std::string& line) {
    return line.size() > 10 && line.compare(line.size() - 7, 7, " found.") == 0 && line.rfind("    ", 0) == 0 &&
           line.find(':') == std::string::npos;
  });
  return Lines(begin, end == lines.end() ? end : end + 1);
}

class SignatureE2E : public ::testing::Test {
 protected:
  kvtest::TempDir tmp;
};

TEST_F(SignatureE2E, DamagedFileReportsEveryRun) {
  std::vector<uint8_t> bytes = kvw::configFile(kvw::configRecord());
  ASSERT_GE(bytes.size(), 1536u);
  // Inside the configuration record's blank texts and in the free part of a
  // page, where the engine's checks still pass.
  putSignature(bytes, 0x3FB, 6);  // across the 512-byte boundary at 0x400
  putSignature(bytes, 0x5E1, 8);  // odd offset, eight words
  const std::string path = tmp.file("kvconfig.dat");
  kvw::writeFile(path, bytes);

  const std::string error_file = tmp.file("errors.txt");
  const auto result = runKvcheck({"-f", "-e" + error_file, tmp.path()});
  EXPECT_EQ(result.status, 1) << result.out << result.err;
  const Lines errors = {
      "ERROR FILE0001: " + path + " error sequence found at 03FBh, 12 bytes.",
      "ERROR FILE0001: " + path + " error sequence found at 05E1h, 16 bytes.",
  };
  const Lines expected = {
      "  Checking configuration file: kvconfig.dat",
      "    File scan: " + path,
      errors[0],
      errors[1],
      "    File scan: kvconfig.dat, " + kvtest::fileDateText(path) + ", " + std::to_string(bytes.size()) +
          " bytes searched, 2 errors found.",
      "    2 errors found.",
  };
  EXPECT_EQ(fileSection(result.out, expected.front()), expected) << result.out;
  // The error file holds the same error lines, and it stays as it was named.
  const Lines in_file = kvtest::splitLines(kvtest::readFileText(error_file));
  EXPECT_EQ(in_file, errors);
}

TEST_F(SignatureE2E, CleanFileAndListingLevels) {
  const std::vector<uint8_t> bytes = kvw::bankFile({kvw::bankRecord("123456", "Bank", "Branch")});
  const std::string path = tmp.file("kvbanks.dat");
  kvw::writeFile(path, bytes);
  const std::string summary = "    File scan: kvbanks.dat, " + kvtest::fileDateText(path) + ", " + std::to_string(bytes.size()) +
                              " bytes searched, no errors found.";
  struct Case {
    const char* level;
    Lines section;
  };
  const Case cases[] = {
      {"-l4", {"  Checking bank file: kvbanks.dat", summary, "    No errors found."}},
      // At level 3 the scan's summary stays a progress line.
      {"-l3", {"  Checking bank file: kvbanks.dat", "    No errors found."}},
      {"-l2", {"  Checking bank file: kvbanks.dat"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level);
    const auto result = runKvcheck({"-f", c.level, tmp.path()});
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    const Lines lines = kvtest::splitLines(result.out);
    auto at = std::find(lines.begin(), lines.end(), c.section.front());
    ASSERT_NE(at, lines.end()) << result.out;
    ASSERT_GE(size_t(lines.end() - at), c.section.size()) << result.out;
    EXPECT_EQ(Lines(at, at + long(c.section.size())), c.section) << result.out;
    if (c.section.size() == 1) {
      for (const auto& line : lines) EXPECT_EQ(line.find("File scan"), std::string::npos) << line;
    }
  }
}

TEST_F(SignatureE2E, FoundEvenWhereTheEngineCannotOpenTheFile) {
  // Not a data file at all: the raw scan still finds the run.
  std::vector<uint8_t> bytes(100, 'x');
  putSignature(bytes, 5, 6);
  const std::string path = tmp.file("kvsystem.dat");
  kvw::writeFile(path, bytes);
  const auto result = runKvcheck({"-f", tmp.path()});
  EXPECT_EQ(result.status, 1) << result.out << result.err;
  const Lines lines = kvtest::splitLines(result.out);
  const std::string error = "ERROR FILE0001: " + path + " error sequence found at 05h, 12 bytes.";
  const std::string summary =
      "    File scan: kvsystem.dat, " + kvtest::fileDateText(path) + ", 100 bytes searched, 1 error found.";
  auto error_at = std::find(lines.begin(), lines.end(), error);
  auto summary_at = std::find(lines.begin(), lines.end(), summary);
  EXPECT_NE(error_at, lines.end()) << result.out;
  EXPECT_NE(summary_at, lines.end()) << result.out;
  EXPECT_LT(error_at, summary_at);
}

TEST_F(SignatureE2E, OtherChecksAloneDoNotScan) {
  std::vector<uint8_t> bytes = kvw::configFile(kvw::configRecord());
  putSignature(bytes, 0x5E1, 8);
  kvw::restampAll(bytes, 512);  // the pages stay sound
  kvw::writeFile(tmp.file("kvconfig.dat"), bytes);
  const auto result = runKvcheck({"-p", tmp.path()});
  EXPECT_EQ(result.status, 0) << result.out << result.err;
  for (const auto& line : kvtest::splitLines(result.out)) {
    EXPECT_EQ(line.find("File scan"), std::string::npos) << line;
    EXPECT_EQ(line.find("ERROR"), std::string::npos) << line;
  }
}

}  // namespace
