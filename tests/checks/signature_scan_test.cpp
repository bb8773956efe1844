#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "platform/platform_internal.h"
#include "tests/checks/scan_capture.h"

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

std::string dateOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  std::tm local{};
  localtime_r(&st.st_mtime, &local);
  char text[32];
  std::snprintf(text, sizeof text, "%u/%02u/%02u", unsigned(local.tm_mday), unsigned(local.tm_mon + 1),
                unsigned((local.tm_year + 1900) % 100));
  return text;
}

class SignatureScanTest : public ::testing::Test {
 protected:
  // Scans `bytes` as kvconfig.dat at listing level 4 and answers the lines
  // written to standard output.
  Lines scan(const Bytes& bytes) {
    const std::string path = tmp.file("kvconfig.dat");
    kvtest::writeFileBytes(path, bytes);
    scantest::Capture capture;
    kv::run.options.check_signature = true;
    kv::run.current_file_label = path;
    EXPECT_EQ(kv::signatureScan(path.c_str()), 0);
    scan_errors = kv::run.scan_errors;
    return capture.lines();
  }
  std::string error(unsigned long offset, unsigned length) const {
    char text[400];
    std::snprintf(text, sizeof text, "ERROR FILE0001: %s error sequence found at 0%lXh, %u bytes.",
                  tmp.file("kvconfig.dat").c_str(), offset, length);
    return text;
  }
  std::string summary(size_t size, const char* errors) const {
    return "    File scan: kvconfig.dat, " + dateOf(tmp.file("kvconfig.dat")) + ", " + std::to_string(size) +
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
  kv::platform_detail::setAllocationCeiling(5000);
  const Lines with_small = scan(bytes);
  kv::platform_detail::setAllocationCeiling(SIZE_MAX);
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
  kv::run.options.check_signature = false;
  EXPECT_EQ(kv::signatureScan(tmp.file("missing.dat").c_str()), 0);
  EXPECT_EQ(capture.text(), "");
}

TEST_F(SignatureScanTest, StopRequestedBeforeTheScan) {
  scantest::Capture capture;
  kv::run.options.check_signature = true;
  kv::run.stop_requested = 1;
  EXPECT_EQ(kv::signatureScan(tmp.file("missing.dat").c_str()), kv::STOP_CODE);
  EXPECT_EQ(capture.text(), "");
}

TEST_F(SignatureScanTest, LowerListingLevelsKeepOnlyErrors) {
  const std::string path = tmp.file("kvconfig.dat");
  kvtest::writeFileBytes(path, fileWith(50, {{7, 6}}));
  {
    scantest::Capture capture(2);
    kv::run.options.check_signature = true;
    kv::run.current_file_label = path;
    EXPECT_EQ(kv::signatureScan(path.c_str()), 0);
    EXPECT_EQ(capture.lines(), Lines{error(7, 12)});
  }
  {
    scantest::Capture capture(3);
    kv::run.options.check_signature = true;
    kv::run.current_file_label = path;
    EXPECT_EQ(kv::signatureScan(path.c_str()), 0);
    // At level 3 the summary stays a progress line and is not written to a file.
    EXPECT_EQ(capture.lines(), Lines{error(7, 12)});
  }
}

using SignatureScanDeathTest = SignatureScanTest;

TEST_F(SignatureScanDeathTest, FileThatCannotBeOpenedIsFatal) {
  const std::string path = tmp.file("missing.dat");
  EXPECT_EXIT(
      {
        scantest::Capture capture;
        kv::run.options.check_signature = true;
        kv::signatureScan(path.c_str());
      },
      ::testing::ExitedWithCode(1), "duvirav: unable to open `" + path + "' for read only access\\.");
}

}  // namespace
