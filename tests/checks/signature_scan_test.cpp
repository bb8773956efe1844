#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "platform/read_cache.h"
#include "tests/common/test_engine.h"
#include "tests/checks/scan_capture.h"
#include "tests/common/testutil.h"

namespace {

using Lines = std::vector<std::string>;
using Bytes = std::vector<uint8_t>;

// `size` filler bytes with runs of 0C 00 words placed at (offset, words).
Bytes fileWith(size_t size, std::vector<std::pair<size_t, size_t>> runs, uint8_t filler = 0x55) {
  Bytes bytes(size, filler);
  for (auto [offset, words] : runs)
    for (size_t i = 0; i < words; ++i) {
      bytes.at(offset + 2 * i) = 0x0C;
      bytes.at(offset + 2 * i + 1) = 0x00;
    }
  return bytes;
}

// The signature scan of the file at `path`, as the check of a file runs it.
int signatureScanOf(kv::RunState& run, const std::string& path) {
  kv::FileCheck check(run, kvtest::testEngine(), path);
  return kv::signatureScan(check);
}

class SignatureScanTest : public ::testing::Test {
 protected:
  // Scans `bytes` as kvconfig.dat at listing level 4 and answers the lines
  // written to standard output.
  // `width`: the vector width the search uses.
  Lines scan(const Bytes& bytes, unsigned width = kv::WIDEST_VECTORS) {
    const std::string path = tmp.file("kvconfig.dat");
    kvtest::writeFileBytes(path, bytes);
    scantest::Capture capture;
    kv::RunState& run = capture.run;
    run.options.check_signature = true;
    run.current_file_label = path;
    kv::FileCheck check(run, kvtest::testEngine(), path);
    check.signature_vector_width = width;
    EXPECT_EQ(kv::signatureScan(check), 0);
    scan_errors = run.scan_errors;
    return capture.lines();
  }
  std::string error(unsigned long offset, unsigned length) const {
    char text[400];
    std::snprintf(text, sizeof text, "ERROR FILE0001: %s error sequence found at 0%lXh, %u bytes.",
                  tmp.file("kvconfig.dat").c_str(), offset, length);
    return text;
  }
  std::string summary(size_t size, const char* errors) const {
    return "    File scan: kvconfig.dat, " + kvtest::fileDateText(tmp.file("kvconfig.dat")) + ", " + std::to_string(size) +
           " bytes searched, " + errors + " found.";
  }
  std::string progress() const { return "    File scan: " + tmp.file("kvconfig.dat"); }
  // The lines of a scan that found the given sequences.
  Lines expected(size_t size, std::vector<std::pair<unsigned long, unsigned>> found) const {
    if (found.empty()) return {summary(size, "no errors")};
    Lines lines{progress()};
    for (auto [offset, length] : found) lines.push_back(error(offset, length));
    lines.push_back(summary(size, found.size() == 1 ? "1 error" : (std::to_string(found.size()) + " errors").c_str()));
    return lines;
  }

  kvtest::TempDir tmp;
  uint32_t scan_errors = 0;
};

TEST_F(SignatureScanTest, FindsEveryRunOnce) {
  struct Case {
    const char* what;
    Bytes bytes;
    std::vector<std::pair<unsigned long, unsigned>> found;
  };
  Bytes not_a_run{0x0C, 0x0C, 0x00, 0x0C, 0x00, 0x0C, 0x00, 0x0C, 0x00, 0x0C, 0x00, 0x0C, 0x00, 0x55};
  Bytes eleven{0x0C, 0x00, 0x0C, 0x00, 0x0C, 0x00, 0x0C, 0x00, 0x0C, 0x00, 0x0C};
  Bytes lone_tail = fileWith(40, {{10, 5}});
  lone_tail[20] = 0x0C;  // five words and a 0C without its 00
  Bytes zeros_between = fileWith(64, {{0, 6}, {14, 6}}, 0x00);
  // Two words, then a 0C that is followed by a run of its own.
  Bytes rejected_then_run{0x0C, 0x00, 0x0C, 0x00, 0x0C, 0x0C, 0x00, 0x0C, 0x00, 0x0C,
                          0x00, 0x0C, 0x00, 0x0C, 0x00, 0x0C, 0x00, 0x55};
  const Case cases[] = {
      {"empty file", {}, {}},
      {"eleven bytes are not a run", eleven, {}},
      {"five words are not a run", fileWith(100, {{20, 5}}), {}},
      {"five words and a lone 0C", lone_tail, {}},
      {"six words at the start", fileWith(12, {{0, 6}}), {{0, 12}}},
      {"odd offset", fileWith(100, {{5, 6}}), {{5, 12}}},
      {"eight words reported once", fileWith(100, {{40, 8}}), {{0x28, 16}}},
      {"0C before a run does not start it", not_a_run, {{1, 12}}},
      {"two runs apart", fileWith(200, {{3, 6}, {30, 7}, {100, 40}}), {{3, 12}, {30, 14}, {100, 80}}},
      {"runs separated by one zero word", zeros_between, {{0, 12}, {14, 12}}},
      {"a short run, then a run one byte on", rejected_then_run, {{5, 12}}},
      {"run at the very end", fileWith(30, {{18, 6}}), {{18, 12}}},
      {"across a 512-byte boundary", fileWith(2000, {{506, 6}, {1023, 9}}), {{506, 12}, {1023, 18}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Lines lines = scan(c.bytes);
    EXPECT_EQ(lines, expected(c.bytes.size(), c.found));
    EXPECT_EQ(scan_errors, c.found.size());
  }
}

TEST_F(SignatureScanTest, RunsAcrossBufferLoadsAreFoundWhole) {
  // The buffer holds 61440 bytes when memory allows.
  const size_t load = 61440;
  const Bytes bytes = fileWith(3 * load + 1000, {{load - 6, 6},              // ends exactly at the load's end
                                                {2 * load - 5, 6},          // starts 5 bytes before it
                                                {3 * load - 1000, 800}});   // runs across it
  const Lines lines = scan(bytes);
  EXPECT_EQ(lines, expected(bytes.size(), {{load - 6, 12}, {2 * load - 5, 12}, {3 * load - 1000, 1600}}));
}

TEST_F(SignatureScanTest, SmallBufferFindsTheSameRuns) {
  // With memory for little more than 4 KB the buffer is 4096 bytes; what is
  // found does not depend on it.
  const Bytes bytes = fileWith(20000, {{4090, 6}, {8190, 3000}, {16383, 6}});
  const Lines with_large = scan(bytes);
  kv::memoryLayer().allocation_ceiling = 5000;
  const Lines with_small = scan(bytes);
  kv::memoryLayer().allocation_ceiling = SIZE_MAX;
  EXPECT_EQ(with_small, with_large);
  EXPECT_EQ(with_small, expected(bytes.size(), {{4090, 12}, {8190, 6000}, {16383, 12}}));
}

TEST_F(SignatureScanTest, FileOfNothingButTheSignatureIsOneRun) {
  const Bytes bytes = fileWith(200001, {{0, 100000}});
  const Lines lines = scan(bytes);
  EXPECT_EQ(lines, expected(bytes.size(), {{0, 200000}}));
}

TEST_F(SignatureScanTest, OffNothingIsOpenedOrPrinted) {
  scantest::Capture capture;
  kv::RunState& run = capture.run;
  run.options.check_signature = false;
  EXPECT_EQ(signatureScanOf(run, tmp.file("missing.dat")), 0);
  EXPECT_EQ(capture.text(), "");
}

TEST_F(SignatureScanTest, StopRequestedBeforeTheScan) {
  scantest::Capture capture;
  kv::RunState& run = capture.run;
  run.options.check_signature = true;
  run.stop_requested = 1;
  EXPECT_EQ(signatureScanOf(run, tmp.file("missing.dat")), kv::STOP_CODE);
  EXPECT_EQ(capture.text(), "");
}

TEST_F(SignatureScanTest, LowerListingLevelsKeepOnlyErrors) {
  const std::string path = tmp.file("kvconfig.dat");
  kvtest::writeFileBytes(path, fileWith(50, {{7, 6}}));
  {
    scantest::Capture capture(2);
    kv::RunState& run = capture.run;
    run.options.check_signature = true;
    run.current_file_label = path;
    EXPECT_EQ(signatureScanOf(run, path), 0);
    EXPECT_EQ(capture.lines(), Lines{error(7, 12)});
  }
  {
    scantest::Capture capture(3);
    kv::RunState& run = capture.run;
    run.options.check_signature = true;
    run.current_file_label = path;
    EXPECT_EQ(signatureScanOf(run, path), 0);
    // At level 3 the summary stays a progress line and is not written to a file.
    EXPECT_EQ(capture.lines(), Lines{error(7, 12)});
  }
}

using Found = std::vector<std::pair<unsigned long, unsigned>>;

// The search done the plain way: from P, the first byte Q >= P where six or
// more 0C 00 words start, reported with all its words, then on from its end.
Found searchByteByByte(const Bytes& bytes) {
  Found found;
  const auto wordsAt = [&](size_t q) {
    size_t words = 0;
    while (q + 2 * words + 1 < bytes.size() && bytes[q + 2 * words] == 0x0C && bytes[q + 2 * words + 1] == 0)
      ++words;
    return words;
  };
  for (size_t q = 0; q + 12 <= bytes.size(); ++q) {
    const size_t words = wordsAt(q);
    if (words < 6) continue;
    found.emplace_back(q, unsigned(2 * words));
    q += 2 * words - 1;
  }
  return found;
}

// Random bytes, most of them 0C and 00, with runs of 0C 00 words of about
// six words laid over them: at random, next to the run before, across
// 512-byte and 4096-byte boundaries, and often one that ends the file.
Bytes signatureRichBytes(std::mt19937& random, size_t size) {
  Bytes bytes(size);
  for (auto& byte : bytes) {
    const unsigned pick = random() % 16;
    byte = pick < 6 ? 0x0C : pick < 12 ? 0x00 : uint8_t(random());
  }
  const size_t run_words[] = {5, 6, 7, 5, 6, 7, 8, 11, 30};
  size_t previous_end = 0;
  for (size_t i = 0; i < size / 200 + 1; ++i) {
    const size_t words = run_words[random() % std::size(run_words)];
    size_t at = 0;
    switch (random() % 3) {
      case 0:
        at = random() % (size + 1);
        break;
      case 1:
        at = previous_end + random() % 3;  // adjacent, or one or two bytes on
        break;
      default: {
        const size_t boundary = (random() % 2 == 0 ? 512 : 4096) * (1 + random() % (size / 512 + 1));
        at = boundary - std::min(boundary, size_t(random() % (2 * words + 2)));
      }
    }
    if (at + 2 * words > size) continue;
    for (size_t w = 0; w < words; ++w) {
      bytes[at + 2 * w] = 0x0C;
      bytes[at + 2 * w + 1] = 0x00;
    }
    previous_end = at + 2 * words;
  }
  if (size >= 13 && random() % 2 == 0) {
    // Six words that end the file, and nothing of a sequence before them.
    bytes[size - 13] = 0x55;
    for (size_t w = 0; w < 6; ++w) {
      bytes[size - 12 + 2 * w] = 0x0C;
      bytes[size - 11 + 2 * w] = 0x00;
    }
  }
  return bytes;
}

// The (offset, length) of every sequence reported in the scan's lines.
Found reported(const Lines& lines) {
  Found found;
  for (const auto& line : lines) {
    const size_t at = line.find("error sequence found at 0");
    if (at == std::string::npos) continue;
    unsigned long offset = 0;
    unsigned length = 0;
    EXPECT_EQ(std::sscanf(line.c_str() + at, "error sequence found at 0%lXh, %u bytes.", &offset, &length), 2)
        << line;
    found.emplace_back(offset, length);
  }
  return found;
}

TEST_F(SignatureScanTest, FindsWhatAByteByByteSearchFinds) {
  // Every vector width this processor has, and sample by sample, each with
  // the largest buffer and with the 4 KB one, and with the bytes looked at
  // in the platform's read cache where it can hand them over in place.
  std::vector<unsigned> widths;
  for (unsigned width : {0u, 16u, 32u, 64u})
    if (kv::hasSignatureVectorWidth(width)) widths.push_back(width);
  ASSERT_FALSE(widths.empty());

  std::mt19937 random(20240613);
  size_t sequences = 0;
  for (int round = 0; round < 60; ++round) {
    // Mostly within a few loads; some past the largest buffer and across
    // blocks of the read cache.
    const size_t size = round % 10 == 9 ? 61440 + random() % 8000 : random() % 14000;
    const Bytes bytes = signatureRichBytes(random, size);
    const Found expected = searchByteByByte(bytes);
    sequences += expected.size();
    for (const unsigned width : widths) {
      for (const bool in_place : {true, false}) {
        for (const size_t ceiling : {SIZE_MAX, size_t(5000)}) {
          SCOPED_TRACE("round " + std::to_string(round) + ", size " + std::to_string(size) + ", vectors of " +
                       std::to_string(width) + ", buffer ceiling " + std::to_string(ceiling) +
                       (in_place ? ", in place" : ", copied"));
          kvtest::testEngine().read_cache.in_place_reads = in_place;
          kv::memoryLayer().allocation_ceiling = ceiling;
          const Lines lines = scan(bytes, width);
          kv::memoryLayer().allocation_ceiling = SIZE_MAX;
          kvtest::testEngine().read_cache.in_place_reads = true;
          EXPECT_EQ(reported(lines), expected);
          EXPECT_EQ(scan_errors, expected.size());
        }
      }
    }
  }
  EXPECT_GT(sequences, 500u);  // the content really is full of sequences
}

TEST_F(SignatureScanTest, CommandLineReportsEverySequenceInAPayrollFile) {
  // A payroll year file of some 1.7 MB made by the writer, damaged with
  // sequences at an odd offset, across the end of the first 61440-byte load
  // and long enough to run through a whole 4 KB stretch.
  ASSERT_EQ(kvtest::runKvwrite({"file", "company", tmp.file("kc001cpy.dat"), "--name", "Test Ltd"}).status, 0);
  const std::string payroll = tmp.file("kc001y10.dat");
  ASSERT_EQ(kvtest::runKvwrite({"file", "payroll", payroll, "--employees", "200", "--archives", "100",
                                "--tax-year", "110"})
                .status,
            0);
  Bytes bytes = kvtest::readFileBytes(payroll);
  ASSERT_GT(bytes.size(), 400000u);
  const std::pair<size_t, size_t> runs[] = {{100001, 6}, {61440 - 5, 7}, {3 * 61440 - 1, 9}, {200000, 2100}};
  for (auto [offset, words] : runs)
    for (size_t i = 0; i < words; ++i) {
      bytes.at(offset + 2 * i) = 0x0C;
      bytes.at(offset + 2 * i + 1) = 0x00;
    }
  // Nothing else in the file may read as a sequence for the expected lines
  // to hold.
  const Found found = searchByteByByte(bytes);
  ASSERT_EQ(found, (Found{{61435, 14}, {100001, 12}, {184319, 18}, {200000, 4200}}));
  kvtest::writeFileBytes(payroll, bytes);

  const kvtest::RunResult result = kvtest::runKvcheck({"-f", tmp.path()});
  Lines scan_lines;
  for (const auto& line : kvtest::splitLines(result.out))
    if (line.find("kc001y10.dat") != std::string::npos &&
        (line.find("File scan") != std::string::npos || line.find("error sequence") != std::string::npos))
      scan_lines.push_back(line);
  Lines expected{"    File scan: " + payroll};
  for (auto [offset, length] : found) {
    char text[400];
    std::snprintf(text, sizeof text, "ERROR FILE0001: %s error sequence found at 0%lXh, %u bytes.", payroll.c_str(),
                  offset, length);
    expected.push_back(text);
  }
  expected.push_back("    File scan: kc001y10.dat, " + kvtest::fileDateText(payroll) + ", " + std::to_string(bytes.size()) +
                     " bytes searched, 4 errors found.");
  EXPECT_EQ(scan_lines, expected);
}

using SignatureScanDeathTest = SignatureScanTest;

// The path as the dying process names it. Where a death test runs in a new
// process (Windows), that process has made a temporary directory of its own:
// only the file name is known there.
std::string pathPattern(const std::string& path) {
  if (kv::pathSeparator() == '/') return path;
  return ".*\\\\missing\\.dat";
}

TEST_F(SignatureScanDeathTest, FileThatCannotBeOpenedIsFatal) {
  const std::string path = tmp.file("missing.dat");
  EXPECT_EXIT(
      {
        scantest::Capture capture;
        kv::RunState& run = capture.run;
        run.options.check_signature = true;
        signatureScanOf(run, path);
      },
      ::testing::ExitedWithCode(1), "duvirav: unable to open `" + pathPattern(path) + "' for read only access\\.");
}

}  // namespace
