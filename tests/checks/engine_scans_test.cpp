// The event handler's lines and the engine-level scans of company-style
// data files (page, record and data scans), on files from the writer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "checks/scans.h"
#include "records/records.h"
#include "tests/common/test_engine.h"
#include "tests/checks/scan_capture.h"
#include "tools/writer/damage.h"
#include "tools/writer/records_writer.h"
#include "tools/writer/writer.h"

namespace {

// The engine scans of the file at `path`, as the check of a file runs them.
int engineScans(kv::RunState& run, const std::string& path) {
  // Each call makes its own FileCheck and drops it on return, so nothing held in it passes from
  // one call to the next. The answer is 0 when the scans reach their end, even with errors found,
  // -1 when a fault ends them or the file is not a data file, 1 when the file does not exist, and
  // the stop code after a stop request.
  kv::FileCheck check(run, kvtest::testEngine(), path);
  return kv::runEngineScans(check, kv::checkEvents(run), nullptr);
}

using scantest::Capture;
using Lines = std::vector<std::string>;

// ---------------------------------------------------------------------------
// The handler

TEST(CheckEventHandler, PageEvents) {
  Capture capture;
  kv::RunState& run = capture.run;
  // The first two values are the page and the number of pages in the file, shown as "2 of 3".
  kv::PageScanRecord p1{1, 3, 512}, p2{2, 3, 512};
  EXPECT_EQ(kv::CheckEventHandler(run, kv::EV_PAGE_SCAN_START, {}, nullptr), 0);
  EXPECT_EQ(kv::CheckEventHandler(run, kv::EV_PAGE_READ, &p1, nullptr), 0);
  EXPECT_EQ(kv::CheckEventHandler(run, kv::EV_PAGE_READ, &p2, nullptr), 0);
  EXPECT_EQ(run.error_category, kv::CAT_PAGE);
  // The count comes from the total in the page record and not from the events: only two pages are
  // read here, yet the summary says 3 pages checked.
  EXPECT_EQ(run.page_count, 3u);
  EXPECT_EQ(kv::CheckEventHandler(run, kv::EV_PAGE_FAULT, &p2, nullptr), 0);
  EXPECT_EQ(run.scan_errors, 1u);
  EXPECT_EQ(kv::CheckEventHandler(run, kv::EV_PAGE_SCAN_END, {}, nullptr), 0);
  // The end of a scan moves its errors into the file's count and starts the scan's own count again
  // at zero.
  EXPECT_EQ(run.scan_errors, 0u);
  EXPECT_EQ(run.file_errors, 1u);
  // Page 1's progress line is gone because page 2's replaced it. The line for page 2 stays, since
  // an error was printed after it.
  EXPECT_EQ(capture.lines(), (Lines{"    Page scan: 2 of 3", "ERROR PAGE0001: F page 2.",
                                    "    Page scan: 3 pages checked, 1 error found."}));
}

TEST(CheckEventHandler, IndexAndCrossCheckEvents) {
  Capture capture;
  kv::RunState& run = capture.run;
  kv::IndexScanRecord index{1, 1};
  kv::CheckEventHandler(run, kv::EV_INDEX_SCAN_START, &index, "employee code");
  EXPECT_EQ(run.error_category, kv::CAT_INDEX);
  kv::CheckEventHandler(run, kv::EV_INDEX_FAULTY, &index, "employee code");
  kv::CheckEventHandler(run, kv::EV_INDEX_SCAN_END, {}, "employee code");
  // The second index has no fault, which shows that the error count of the first does not leak
  // into its summary. Its progress line is overwritten by that summary, so only one line is left
  // of it.
  kv::CheckEventHandler(run, kv::EV_INDEX_SCAN_START, &index, "pay details");
  kv::CheckEventHandler(run, kv::EV_INDEX_SCAN_END, {}, "pay details");

  // Page 18 is 12 in hexadecimal, so the record is printed as 000012:07.
  kv::CrossCheckRecord cross{1, kv::makeRecordId(18, 7), "ABC123"};
  kv::CheckEventHandler(run, kv::EV_CROSS_CHECK_START, &cross, "employee code");
  EXPECT_EQ(run.error_category, kv::CAT_CHK);
  kv::CheckEventHandler(run, kv::EV_CROSS_NO_RECORD, &cross, "employee code");
  kv::CheckEventHandler(run, kv::EV_CROSS_NO_ARCHIVE, &cross, "employee code");
  kv::CheckEventHandler(run, kv::EV_CROSS_CHECK_END, {}, "employee code");
  EXPECT_EQ(capture.lines(),
            (Lines{"    Index scan: employee code index",
                   "ERROR INDEX0001: F error found in employee code index.",
                   "    Index scan: employee code index checked, 1 error found.",
                   "    Index scan: pay details index checked, no errors found.",
                   "    Cross check scan: employee code index",
                   "ERROR CHK0001: F employee code index - no record at 000012:07 for key ABC123.",
                   "ERROR CHK0002: F employee code index - no archive records for ABC123.",
                   "    Cross check scan: employee code index checked, 2 errors found."}));
  EXPECT_EQ(run.total_errors, 3u);
}

TEST(CheckEventHandler, RecordAndDataEvents) {
  Capture capture;
  kv::RunState& run = capture.run;
  static const uint8_t table[12] = {};
  kv::DataScanRecord good{0, kv::makeRecordId(1, 1), kv::REC_TABLE, 12, table};
  // The leading -1 marks a record that could not be read; such a record comes without data.
  kv::DataScanRecord bad{-1, kv::makeRecordId(0x12A, 3), kv::REC_BK_DETS, 0, nullptr};
  good.run = bad.run = &run;
  kv::CheckEventHandler(run, kv::EV_RECORD_SCAN_START, {}, nullptr);
  kv::CheckEventHandler(run, kv::EV_RECORD_READ, &good, nullptr);
  EXPECT_EQ(run.error_category, kv::CAT_RECORD);
  kv::CheckEventHandler(run, kv::EV_RECORD_READ, &bad, nullptr);
  EXPECT_EQ(run.record_count, 2u);
  kv::CheckEventHandler(run, kv::EV_RECORD_SCAN_END, {}, nullptr);
  // The count returns to zero at the end of each scan. If it did not, the data scan's summary
  // would say 4 records instead of 2.
  EXPECT_EQ(run.record_count, 0u);

  kv::CheckEventHandler(run, kv::EV_DATA_SCAN_START, {}, nullptr);
  kv::CheckEventHandler(run, kv::EV_DATA_READ, &good, nullptr);
  EXPECT_EQ(run.error_category, kv::CAT_DATA);
  kv::CheckEventHandler(run, kv::EV_DATA_READ, &bad, nullptr);
  kv::CheckEventHandler(run, kv::EV_DATA_SCAN_END, {}, nullptr);
  EXPECT_EQ(run.record_count, 0u);
  // The same bad record gives RECORD1003 in one scan and DATA1003 in the other, as the category of
  // the running scan is put in front of the number. The record scan's progress line already shows
  // the bad record, while the data scan's still shows the type of the good one before it.
  EXPECT_EQ(capture.lines(), (Lines{"    Record scan: record 2 @00012A:03",
                                    "ERROR RECORD1003: F @00012A:03, unable to read/expand data.",
                                    "    Record scan: 2 records read, 1 error found.",
                                    "    Data scan: TABLE",
                                    "ERROR DATA1003: F @00012A:03, unable to read/expand data.",
                                    "    Data scan: 2 records read, 1 error found."}));
}

TEST(CheckEventHandler, CategoryKeptUntilTheNextProgressEvent) {
  Capture capture;
  kv::RunState& run = capture.run;
  kv::PageScanRecord page{4, 9, 512};
  kv::CheckEventHandler(run, kv::EV_PAGE_READ, &page, nullptr);
  // A fault met before the record scan's first progress event still
  // carries the page scan's phase.
  kv::CheckEventHandler(run, kv::EV_RECORD_SCAN_START, {}, nullptr);
  kv::reportError(run, 1009, "database error %u", 5u);
  EXPECT_EQ(capture.lines().back(), "ERROR PAGE1009: F database error 5.");
}

// An event that comes without its kind of record, or with a record of
// another kind, is handled as one with an empty record.
TEST(CheckEventHandler, RecordOfAnotherKindTakenAsEmpty) {
  Capture capture;
  kv::RunState& run = capture.run;
  // Page 7, slot 2 here and page 5 below must not appear in the output. Any of these numbers in a
  // line would mean that a record was read as a kind it is not. The category is FILE because no
  // read event has set another.
  kv::DataScanRecord data{0, kv::makeRecordId(7, 2), kv::REC_TABLE, 0, nullptr};
  kv::PageScanRecord page{5, 9, 512};
  kv::CheckEventHandler(run, kv::EV_PAGE_FAULT, &data, nullptr);
  kv::CheckEventHandler(run, kv::EV_PAGE_FAULT, {}, nullptr);
  kv::CheckEventHandler(run, kv::EV_CROSS_NO_RECORD, &page, "employee ID");
  EXPECT_EQ(capture.lines(), (Lines{"ERROR FILE0001: F page 0.", "ERROR FILE0001: F page 0.",
                                    "ERROR FILE0001: F employee ID index - no record at 000000:00 for key ."}));
}

TEST(CheckEventHandler, StopRequestAnsweredWithoutOutput) {
  Capture capture;
  kv::RunState& run = capture.run;
  // The request is answered before anything is counted or printed, whichever of the events below
  // arrives.
  run.stop_requested = 1;
  kv::PageScanRecord page{1, 1, 512};
  for (uint32_t event : {0x1301u, 0x1302u, 0x1303u, 0x1304u, 0x1310u, 0x1315u})
    EXPECT_EQ(kv::CheckEventHandler(run, event, &page, nullptr), kv::STOP_CODE);
  EXPECT_EQ(run.total_errors, 0u);
  EXPECT_EQ(capture.text(), "");
}

// ---------------------------------------------------------------------------
// The scans on files

constexpr uint32_t PAGE = 512;

// A file of plain records without validators (type 0x0200), a page full of
// them and the next page holding the rest.
struct Plain {
  // The finished file, and the ids of its records in the order they were added.
  std::vector<uint8_t> bytes;
  std::vector<uint32_t> ids;
};

// Record i is filled with the byte i. Twenty records of 60 bytes make 1200 bytes of data, more
// than two pages of 512 can hold, so tests that need several pages ask for 20.
Plain plainFile(int records, size_t size = 60) {
  kvw::DataFileBuilder builder(PAGE);
  Plain plain;
  for (int i = 0; i < records; ++i) {
    std::vector<uint8_t> data(size, uint8_t(i));
    plain.ids.push_back(builder.addRecord(0x0200, data));
  }
  plain.bytes = builder.finish();
  return plain;
}

class EngineScans : public ::testing::Test {
 protected:
  // The recorded events and the stopping point are kept outside the fixture and would carry over
  // from an earlier test. The value -1 stands for no stop.
  void SetUp() override {
    scantest::seen().clear();
    scantest::stopAtRecord() = -1;
  }
  // Every file gets the same name, so a second write in a test replaces the first. Expected lines
  // name the file as F, the capture's label, and not by this path.
  std::string write(const std::vector<uint8_t>& bytes) {
    std::string path = dir_.file("kvbanks.dat");
    kvw::writeFile(path, bytes);
    return path;
  }
  static void allChecks(kv::RunState& run) {
    run.options.check_pages = run.options.check_records = run.options.check_data = true;
  }
  static uint32_t pages(const std::vector<uint8_t>& bytes) { return uint32_t(bytes.size() / PAGE); }
  // The last argument carries both number and noun: "Record scan", 6, "records read" and "no
  // errors" give "    Record scan: 6 records read, no errors found."
  static std::string summary(const char* scan, uint32_t count, const char* what, const char* errors) {
    return std::string("    ") + scan + ": " + std::to_string(count) + " " + what + ", " + errors + " found.";
  }
  kvtest::TempDir dir_;
};

TEST_F(EngineScans, CleanFileGetsThreeSummaryLines) {
  Capture capture;
  kv::RunState& run = capture.run;
  allChecks(run);
  Plain plain = plainFile(20);
  std::string path = write(plain.bytes);
  ASSERT_EQ(engineScans(run, path), 0);
  // The records written and the special record directory of page 1.
  const uint32_t records = uint32_t(plain.ids.size()) + 1;
  // Exactly three lines are left, because without an error each summary overwrites the progress
  // line of its scan.
  EXPECT_EQ(capture.lines(),
            (Lines{summary("Page scan", pages(plain.bytes), "pages checked", "no errors"),
                   summary("Record scan", records, "records read", "no errors"),
                   summary("Data scan", records, "records read", "no errors")}));
  EXPECT_EQ(run.total_errors, 0u);
}

TEST_F(EngineScans, BankRecordsAreValidatedInTheDataScan) {
  Capture capture;
  kv::RunState& run = capture.run;
  // With only the data scan on, the field error can come from no other scan.
  run.options.check_data = true;
  std::vector<uint8_t> bad = kvw::bankRecord("123456", "Bank", "Branch");
  bad[5] = 0;  // a sort code of five digits
  kvw::DataFileBuilder builder(PAGE);
  builder.addRecord(kvw::TYPE_BANK, kvw::bankRecord("112233", "First Bank", "High Street"));
  uint32_t bad_id = builder.addRecord(kvw::TYPE_BANK, bad);
  std::string path = write(builder.finish());
  ASSERT_EQ(engineScans(run, path), 0);
  char expected[128];
  std::snprintf(expected, sizeof expected, "ERROR DATA0000: F @%06X:%02X, bank data (BK_DETS) - bank sort code.",
                kv::recordPage(bad_id), kv::recordSlot(bad_id));
  Lines lines = capture.lines();
  ASSERT_EQ(lines.size(), 3u);  // progress line kept above the error, error, summary
  EXPECT_EQ(lines[1], expected);
  // The two bank records and the special record directory make three.
  EXPECT_EQ(lines[2], "    Data scan: 3 records read, 1 error found.");
}

TEST_F(EngineScans, PageFaultSuppressesRecordAndDataScans) {
  Capture capture;
  kv::RunState& run = capture.run;
  allChecks(run);
  Plain plain = plainFile(20);
  // Makes sure that the page damaged next is really in the file.
  ASSERT_GE(pages(plain.bytes), 3u);
  kvw::linkPastEnd(plain.bytes, PAGE, 2);
  std::string path = write(plain.bytes);
  // A bad link ends the scans with -1, unlike the free units mismatch in the next test, after
  // which they go on and answer 0.
  EXPECT_EQ(engineScans(run, path), -1);
  Lines lines = capture.lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "ERROR PAGE0001: F page 2.");
  for (const auto& line : lines) {
    EXPECT_EQ(line.find("pages checked"), std::string::npos) << line;
    EXPECT_EQ(line.find("Record scan"), std::string::npos) << line;
    EXPECT_EQ(line.find("Data scan"), std::string::npos) << line;
  }
  // The error reaches the file's count although the page scan never printed its summary.
  EXPECT_EQ(run.file_errors, 1u);
}

TEST_F(EngineScans, FreeUnitsMismatchIsOneErrorAndTheScansGoOn) {
  Capture capture;
  kv::RunState& run = capture.run;
  allChecks(run);
  Plain plain = plainFile(3);
  const uint32_t record_page = kv::recordPage(plain.ids[0]);
  std::vector<size_t> slots = kvw::slotOffsets(plain.bytes, PAGE, record_page);
  uint8_t units = plain.bytes[kvw::pageOffset(PAGE, record_page) + 1];
  // Only the stored number of free units is raised by one. The records themselves stay whole, so
  // the two later scans read all of them without error.
  kvw::setFreeUnits(plain.bytes, PAGE, record_page, uint8_t(units + 1));
  std::string path = write(plain.bytes);
  EXPECT_EQ(engineScans(run, path), 0);
  Lines lines = capture.lines();
  const uint32_t records = 4;
  // The page scan's progress line, kept by the error after it, then the error and three summaries.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[1], "ERROR PAGE0001: F page " + std::to_string(record_page) + ".");
  EXPECT_EQ(lines[2], summary("Page scan", pages(plain.bytes), "pages checked", "1 error"));
  EXPECT_EQ(lines[3], summary("Record scan", records, "records read", "no errors"));
  EXPECT_EQ(lines[4], summary("Data scan", records, "records read", "no errors"));
}

TEST_F(EngineScans, RecordScanRunsWithoutPageScan) {
  Capture capture;
  kv::RunState& run = capture.run;
  run.options.check_records = true;
  Plain plain = plainFile(5);
  std::string path = write(plain.bytes);
  ASSERT_EQ(engineScans(run, path), 0);
  // Five records and the directory make 6. A page scan is not needed first, and the scans that are
  // switched off leave no line.
  EXPECT_EQ(capture.lines(), (Lines{summary("Record scan", 6, "records read", "no errors")}));
}

TEST_F(EngineScans, EmptyFileReadsNoRecords) {
  Capture capture;
  kv::RunState& run = capture.run;
  run.options.check_records = run.options.check_data = true;
  kvw::DataFileBuilder builder(PAGE);
  std::string path = write(builder.finish());
  ASSERT_EQ(engineScans(run, path), 0);
  // Only the special record directory is there.
  EXPECT_EQ(capture.lines(), (Lines{summary("Record scan", 1, "records read", "no errors"),
                                    summary("Data scan", 1, "records read", "no errors")}));
}

TEST_F(EngineScans, RecordStoreFailureEndsTheScansWithoutSummary) {
  Capture capture;
  kv::RunState& run = capture.run;
  run.options.check_records = run.options.check_data = true;
  Plain plain = plainFile(20);
  const uint32_t last_page = kv::recordPage(plain.ids.back());
  // The damaged page must come after the first page of records, so that the scan has read good
  // records before it fails.
  ASSERT_GT(last_page, kv::recordPage(plain.ids.front()));
  kvw::setSlotLength(plain.bytes, PAGE, last_page, 0, 0);
  std::string path = write(plain.bytes);
  EXPECT_EQ(engineScans(run, path), -1);
  Lines lines = capture.lines();
  ASSERT_FALSE(lines.empty());
  char prefix[48];
  // The prefix stops before the slot number, so the test fixes the page of the failure but not the
  // slot.
  std::snprintf(prefix, sizeof prefix, "ERROR RECORD1008: F @%06X:", last_page);
  EXPECT_EQ(lines.back().rfind(prefix, 0), 0u) << lines.back();
  EXPECT_NE(lines.back().find(", invalid record size."), std::string::npos) << lines.back();
  // Neither scan may print a summary: the record scan breaks off, and the data scan is not run
  // after it although its option is set.
  for (const auto& line : lines) EXPECT_EQ(line.find("records read"), std::string::npos) << line;
  EXPECT_EQ(run.file_errors, 1u);
}

TEST_F(EngineScans, UnreadableRecordTheEngineDidNotReportIsError1003) {
  Capture capture;
  kv::RunState& run = capture.run;
  allChecks(run);
  kvw::DataFileBuilder builder(PAGE);
  builder.addRecord(0x0200, std::vector<uint8_t>(40, 1));
  // At 1200 bytes the record does not fit a page of 512 and has to be stored in pieces, which
  // gives the test a link to break.
  uint32_t long_id = builder.addRecord(0x0200, std::vector<uint8_t>(1200, 2));
  builder.addRecord(0x0200, std::vector<uint8_t>(40, 3));
  std::vector<uint8_t> bytes = builder.finish();
  // The long record's second piece is on a page past the end of the file.
  kvw::setNextPiece(bytes, PAGE, long_id, kvw::recordId(pages(bytes) + 5, 1));
  std::string path = write(bytes);
  // One unreadable record does not end the scans: the records after it are still read and the
  // answer is 0.
  EXPECT_EQ(engineScans(run, path), 0);
  char id[32];
  std::snprintf(id, sizeof id, "@%06X:%02X", kv::recordPage(long_id), kv::recordSlot(long_id));
  Lines lines = capture.lines();
  std::vector<std::string> errors;
  for (const auto& line : lines)
    if (line.rfind("ERROR", 0) == 0) errors.push_back(line);
  // The record is reported once by each scan that reads it. The page scan is on as well but adds
  // no error for the broken link.
  EXPECT_EQ(errors, (Lines{std::string("ERROR RECORD1003: F ") + id + ", unable to read/expand data.",
                           std::string("ERROR DATA1003: F ") + id + ", unable to read/expand data."}));
  // The unreadable record is counted too: three records and the directory.
  EXPECT_EQ(lines.back(), summary("Data scan", 4, "records read", "1 error"));
}

TEST_F(EngineScans, DefaultCodedRecordSentFromItsInnerType) {
  Capture capture;
  kv::RunState& run = capture.run;
  kvw::DataFileBuilder builder(PAGE);
  std::vector<uint8_t> defrec = {0x03, 0x00, 0x09, 0x01, 0x01, 'x', 0x00};
  uint32_t id = builder.addRecord(kvw::TYPE_DEFREC, defrec);
  std::string path = write(builder.finish());
  kv::DataFilePtr file;
  ASSERT_EQ(kv::openDataFile(kvtest::testEngine(), path.c_str(), 32, file), 0);
  // The record scan and the data scan must hand on the same bytes. The recorded events are cleared
  // for each pass, so the second cannot find the record in what the first left behind.
  for (bool data : {false, true}) {
    scantest::seen().clear();
    ASSERT_EQ(data ? kv::dataScan(run, *file, scantest::recording(run), nullptr)
                   : kv::recordScan(*file, scantest::recording(run), nullptr),
              0);
    const scantest::Seen* found = nullptr;
    for (const auto& e : scantest::seen())
      if (e.record_id == id) found = &e;
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->record_type, kv::REC_DEFREC);
    // A short record is padded to its slot: 12 data bytes, 10 handed on.
    ASSERT_EQ(found->data.size(), 10u);
    // The first two stored bytes are left out, so data[0] is the third byte written, 0x09, and
    // data[3] is the sixth, 'x'. The 7 bytes written were padded to 12, and 12 less 2 gives the 10
    // above.
    EXPECT_EQ(found->data[0], 0x09);
    EXPECT_EQ(found->data[1], 0x01);
    EXPECT_EQ(found->data[3], 'x');
  }
  kv::closeDataFile(file);
}

TEST_F(EngineScans, EventsInOrderAndStopEndsTheScan) {
  Capture capture;
  kv::RunState& run = capture.run;
  Plain plain = plainFile(4);
  std::string path = write(plain.bytes);
  kv::DataFilePtr file;
  ASSERT_EQ(kv::openDataFile(kvtest::testEngine(), path.c_str(), 32, file), 0);
  ASSERT_EQ(kv::recordScan(*file, scantest::recording(run), nullptr), 0);
  std::vector<uint32_t> expected = {kv::EV_RECORD_SCAN_START};
  // Four records and the directory give five read events.
  for (int i = 0; i < 5; ++i) expected.push_back(kv::EV_RECORD_READ);
  expected.push_back(kv::EV_RECORD_SCAN_END);
  EXPECT_EQ(scantest::eventCodes(), expected);
  // Records in page and slot order, the directory first.
  EXPECT_EQ(scantest::seen()[2].record_id, plain.ids[0]);
  // Entry 0 is the start event and entry 1 the directory, so the four records take entries 2 to 5.
  EXPECT_EQ(scantest::seen()[5].record_id, plain.ids[3]);

  scantest::seen().clear();
  // Reads are counted from zero, so the stop comes at the second one, the first record after the
  // directory. The list below has no end event, because a stopped scan does not send one.
  scantest::stopAtRecord() = 1;
  EXPECT_EQ(kv::dataScan(run, *file, scantest::recording(run), nullptr), kv::STOP_CODE);
  EXPECT_EQ(scantest::eventCodes(), (std::vector<uint32_t>{kv::EV_DATA_SCAN_START, kv::EV_DATA_READ, kv::EV_DATA_READ}));
  kv::closeDataFile(file);

  // A stop request before the scans: nothing is opened or printed.
  EXPECT_EQ(engineScans(run, path), kv::STOP_CODE);
  // The text covers the two scans above as well: the recording handler prints nothing of its own.
  EXPECT_EQ(capture.text(), "");
}

TEST_F(EngineScans, OpenFailureIsReturned) {
  Capture capture;
  kv::RunState& run = capture.run;
  allChecks(run);
  // A file that does not exist gives 1 and no line of output, so the one line expected at the end
  // belongs to the second file.
  EXPECT_EQ(engineScans(run, dir_.file("none.dat")), 1);
  // The size is two whole pages, so it is the content that makes the engine refuse the file. No
  // scan has begun by then, which is why the error carries the category FILE.
  std::vector<uint8_t> junk(1024, 0x41);
  std::string path = write(junk);
  EXPECT_EQ(engineScans(run, path), -1);
  EXPECT_EQ(capture.lines(), (Lines{"ERROR FILE1001: F not a Korvanta file."}));
}

}  // namespace
