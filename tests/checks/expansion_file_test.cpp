// Record expansion against a payroll year file's default records, and the
// payroll data scan that hands expanded records on.
#include <gtest/gtest.h>

#include <algorithm>

#include <string>
#include <vector>

#include "checks/expansion.h"
#include "checks/scans.h"
#include "records/records.h"
#include "tests/checks/coded_records.h"
#include "tests/checks/scan_capture.h"
#include "tools/writer/damage.h"
#include "tools/writer/records_writer.h"
#include "tools/writer/writer.h"

namespace {

using codedtest::Buf;

// Builds small data files in memory, writes them to a temporary directory and expands their coded
// employee, archive and payslip heading records again. A test puts default records and coded
// records into a builder, patches the finished bytes if it wants damage, and then calls open(),
// which makes the file and the employee size current for the expansion code. The helpers that read
// records or pages back need that open file. The expected bytes are worked out from the same
// default buffers the file was built from. The scan tests look instead at the events the recording
// handler gathered, which are shared between tests and cleared in SetUp.
constexpr uint32_t PAGE = 512;
constexpr uint32_t FILE_EMPLOYEE_SIZE = 2248;

// A payroll-style file under construction: default records for employees
// (2248 bytes stored) and payslip headings.
class CodedFile : public ::testing::Test {
 protected:
  void SetUp() override {
    scantest::seen().clear();
    scantest::stopAtRecord() = -1;
    default_employee_ = codedtest::pattern(FILE_EMPLOYEE_SIZE, 10);
    default_headings_ = codedtest::pattern(kv::EXPANDED_PAYSLIP_HEADINGS_SIZE, 50);
  }
  void TearDown() override {
    expansion_.setFile(nullptr);
    if (file_) kv::closeDataFile(file_);
  }

  void addDefaults(kvw::DataFileBuilder& builder) {
    uint32_t id = builder.addRecord(kvw::TYPE_DEFREC, codedtest::defaultRecord(0x105, default_employee_));
    builder.setSpecial(kv::specialDefaultRecord(0x105), id);
    id = builder.addRecord(kvw::TYPE_DEFREC, codedtest::defaultRecord(0x107, default_headings_));
    builder.setSpecial(kv::specialDefaultRecord(0x107), id);
  }
  // A target employee record derived from a base by changing a few bytes.
  static Buf changed(const Buf& base, uint8_t seed) {
    Buf out = base;
    out[0] = seed;
    out[27] = uint8_t(seed + 1);
    out[300] = uint8_t(seed + 2);
    out[2000] = uint8_t(seed + 3);
    return out;
  }
  void open(const std::vector<uint8_t>& bytes) {
    path_ = dir_.file("kc001y10.dat");
    kvw::writeFile(path_, bytes);
    ASSERT_EQ(kv::openDataFile(kvtest::testEngine(), path_.c_str(), 32, file_), 0);
    expansion_.setFile(file_.get());
    expansion_.setEmployeeSize(FILE_EMPLOYEE_SIZE);
  }
  Buf stored(uint32_t id) {
    Buf data;
    uint32_t size = 0, type = 0;
    EXPECT_EQ(kv::readRecordAlloc(*file_, id, data, &size, &type), 0);
    return data;
  }
  Buf page(uint32_t id) {
    kv::PageRef ref;
    EXPECT_EQ(kv::getPage(*file_, kv::recordPage(id), ref), 0);
    return Buf(ref.begin(), ref.end());
  }
  int expandArchive(uint32_t id, Buf& out) {
    out.assign(kv::EXPANDED_EMPLOYEE_SIZE, 0xEE);
    Buf p = page(id);
    return expansion_.expandArchive(p, kv::recordPage(id), stored(id), out);
  }
  static Buf full(const Buf& record, uint16_t cancel) {
    Buf out = record;
    out.resize(kv::EXPANDED_EMPLOYEE_SIZE, 0);
    out[21] = uint8_t(cancel);
    out[22] = 0;
    return out;
  }

  scantest::Capture capture_;
  kv::RunState& run = capture_.run;
  kvtest::TempDir dir_;
  std::string path_;
  kv::DataFilePtr file_;
  // The file's expansion, as the payroll check makes one for each file.
  kv::PayrollExpansion expansion_;
  Buf default_employee_, default_headings_;
};

TEST_F(CodedFile, EmployeeExpandsOnTheDefaultRecord) {
  kvw::DataFileBuilder builder(PAGE);
  addDefaults(builder);
  Buf target = changed(default_employee_, 0x41);
  uint32_t plain = builder.addRecord(kvw::TYPE_EMPLOYEE, codedtest::storedEmployee(0, 0x03, default_employee_, target));
  Buf only_end = {0, 0x01, 0, 0, 0, 0, 0xFF};
  uint16_t crc = codedtest::recordCrc(default_employee_, FILE_EMPLOYEE_SIZE);
  only_end[4] = uint8_t(crc & 0xFF);
  only_end[5] = uint8_t(crc >> 8);
  uint32_t unchanged = builder.addRecord(kvw::TYPE_EMPLOYEE, only_end);
  Buf bad_crc = codedtest::storedEmployee(0, 0, default_employee_, target);
  bad_crc[4] ^= 1;
  uint32_t broken = builder.addRecord(kvw::TYPE_EMPLOYEE, bad_crc);
  open(builder.finish());

  uint32_t size = 0;
  ASSERT_EQ(kv::probeDefaultSize(*file_, 0x105, 2914, size), 0);
  EXPECT_EQ(size, FILE_EMPLOYEE_SIZE);
  Buf loaded(FILE_EMPLOYEE_SIZE);
  ASSERT_EQ(expansion_.loadDefaultRecord(0x105, loaded), 0);
  EXPECT_EQ(loaded, default_employee_);
  Buf too_long(FILE_EMPLOYEE_SIZE + 1);
  EXPECT_NE(expansion_.loadDefaultRecord(0x105, too_long), 0);  // must fill the output exactly

  Buf out(kv::EXPANDED_EMPLOYEE_SIZE, 0xEE);
  ASSERT_EQ(expansion_.expandEmployee(stored(plain), out), 0);
  EXPECT_EQ(out, full(target, 3));
  // The end code alone gives the default record, cancel flag from byte 1.
  ASSERT_EQ(expansion_.expandEmployee(stored(unchanged), out), 0);
  EXPECT_EQ(out, full(default_employee_, 1));
  EXPECT_NE(expansion_.expandEmployee(stored(broken), out), 0);
}

TEST_F(CodedFile, EachFileExpandsOnItsOwnDefaultRecord) {
  kvw::DataFileBuilder first(PAGE);
  addDefaults(first);
  Buf only_end = {0, 0, 0, 0, 0, 0, 0xFF};
  uint16_t crc = codedtest::recordCrc(default_employee_, FILE_EMPLOYEE_SIZE);
  only_end[4] = uint8_t(crc & 0xFF);
  only_end[5] = uint8_t(crc >> 8);
  uint32_t id = first.addRecord(kvw::TYPE_EMPLOYEE, only_end);
  open(first.finish());
  Buf out(kv::EXPANDED_EMPLOYEE_SIZE);
  ASSERT_EQ(expansion_.expandEmployee(stored(id), out), 0);
  EXPECT_EQ(out, full(default_employee_, 0));

  // A second file whose default employee record differs: the same stored
  // record no longer matches its CRC there.
  kv::closeDataFile(file_);
  default_employee_[100] ^= 0x01;
  kvw::DataFileBuilder second(PAGE);
  addDefaults(second);
  id = second.addRecord(kvw::TYPE_EMPLOYEE, only_end);
  open(second.finish());
  EXPECT_NE(expansion_.expandEmployee(stored(id), out), 0);
  Buf loaded(FILE_EMPLOYEE_SIZE);
  ASSERT_EQ(expansion_.loadDefaultRecord(0x105, loaded), 0);
  EXPECT_EQ(loaded, default_employee_);
}

TEST_F(CodedFile, MissingDefaultRecordFailsEveryExpansion) {
  kvw::DataFileBuilder builder(PAGE);
  Buf target = changed(default_employee_, 0x41);
  uint32_t id = builder.addRecord(kvw::TYPE_EMPLOYEE, codedtest::storedEmployee(0, 0, default_employee_, target));
  open(builder.finish());
  uint32_t size = 0;
  EXPECT_NE(kv::probeDefaultSize(*file_, 0x105, 2914, size), 0);
  Buf out(kv::EXPANDED_EMPLOYEE_SIZE);
  EXPECT_NE(expansion_.expandEmployee(stored(id), out), 0);
  Buf headings(kv::EXPANDED_PAYSLIP_HEADINGS_SIZE);
  EXPECT_NE(expansion_.expandPayslipHeadings(Buf{0, 0xFF}, headings), 0);
}

TEST_F(CodedFile, PayslipHeadingsCarryTheirCancelFlagOutsideTheCode) {
  kvw::DataFileBuilder builder(PAGE);
  addDefaults(builder);
  open(builder.finish());
  Buf target = default_headings_;
  target[100] = 'X';
  target[3411] = 'Y';
  Buf out(kv::EXPANDED_PAYSLIP_HEADINGS_SIZE);
  ASSERT_EQ(expansion_.expandPayslipHeadings(codedtest::storedPayslipHeadings(7, default_headings_, target), out), 0);
  target[4] = 7;
  target[5] = 0;
  EXPECT_EQ(out, target);
  // Differences past the record's end fail.
  Buf past = {0, 0xF0, 0xFF, 0xF0, 0xFF, 0x80, 0xFF, 1, 0xFF};  // skip 2047 + 2047, then 0 + 255
  EXPECT_NE(expansion_.expandPayslipHeadings(past, out), 0);
}

TEST_F(CodedFile, ArchiveChains) {
  kvw::DataFileBuilder builder(PAGE);
  addDefaults(builder);
  // An archive names its base by slot number, so a chain has to lie on one page. The records are
  // stored as a few differences each, which is how they fit in 512 bytes.
  const uint32_t archive_page = builder.newRecordPage();
  // Ten archives, each based on the one before; the first on the default.
  std::vector<uint32_t> ids;
  std::vector<Buf> targets;
  Buf base = default_employee_;
  for (int i = 0; i < 10; ++i) {
    Buf target = changed(base, uint8_t(0x30 + i));
    uint8_t base_slot = ids.empty() ? 0 : uint8_t(kv::recordSlot(ids.back()));
    // `i & 3` runs the cancel flag through 0 to 3 and keeps bit 2 clear, the bit that makes the
    // data scan pass over an archive.
    uint32_t id = builder.addRecordOnPage(archive_page, kvw::TYPE_ARCHIVE,
                                          codedtest::storedEmployee(base_slot, uint8_t(i & 3), base, target));
    ASSERT_NE(id, 0u);
    ids.push_back(id);
    targets.push_back(target);
    // The next code is made against the target without its cancel flag, although the expanded base
    // has the flag in byte 21. This works because changed() leaves that byte alone and the CRC
    // does not depend on the flag.
    base = target;
  }
  // Two archives based on each other, and one whose base slot is not there.
  uint32_t loop_a = builder.addRecordOnPage(archive_page, kvw::TYPE_ARCHIVE,
                                            codedtest::storedEmployee(0, 0, default_employee_, default_employee_));
  uint32_t loop_b = builder.addRecordOnPage(archive_page, kvw::TYPE_ARCHIVE,
                                            codedtest::storedEmployee(uint8_t(kv::recordSlot(loop_a)), 0,
                                                                      default_employee_, default_employee_));
  // The page holds thirteen archives, ten in the chain, two in the loop and this one, so there is
  // no slot 120.
  uint32_t orphan = builder.addRecordOnPage(archive_page, kvw::TYPE_ARCHIVE,
                                            codedtest::storedEmployee(120, 0, default_employee_, default_employee_));
  ASSERT_NE(orphan, 0u);
  std::vector<uint8_t> bytes = builder.finish();
  // loop_b's slot was not known when loop_a was added, so loop_a was stored with base slot 0. Its
  // first byte is now pointed at loop_b, after finish() and before open() writes the bytes out.
  kvw::patchBytes(bytes, PAGE, kvw::recordDataOffset(bytes, PAGE, loop_a), {uint8_t(kv::recordSlot(loop_b))});
  open(bytes);

  Buf out;
  ASSERT_EQ(expandArchive(ids[0], out), 0);
  EXPECT_EQ(out, full(targets[0], 0));
  ASSERT_EQ(expandArchive(ids[1], out), 0);  // a chain of two
  EXPECT_EQ(out, full(targets[1], 1));
  ASSERT_EQ(expandArchive(ids[8], out), 0);  // nine records: the longest chain
  EXPECT_EQ(out, full(targets[8], 8 & 3));
  // The default record is not counted: ids[0] to ids[8] make nine, and ids[9] is the tenth. Its
  // code and CRC are sound, so it is the length that fails it.
  EXPECT_NE(expandArchive(ids[9], out), 0);  // ten
  EXPECT_NE(expandArchive(loop_a, out), 0);
  EXPECT_NE(expandArchive(loop_b, out), 0);
  EXPECT_NE(expandArchive(orphan, out), 0);
}

// Archives expanded in their slots are kept for the records based on them;
// what is kept must give exactly what a full walk down the chain gives, and
// must not outlive the page bytes it came from.
TEST_F(CodedFile, ArchivesKeptFromTheirPageGiveTheSameExpansions) {
  kvw::DataFileBuilder builder(PAGE);
  addDefaults(builder);
  const uint32_t archive_page = builder.newRecordPage();
  std::vector<uint32_t> ids;
  std::vector<Buf> targets;
  Buf base = default_employee_;
  for (int i = 0; i < 10; ++i) {
    Buf target = changed(base, uint8_t(0x50 + i));
    uint8_t base_slot = ids.empty() ? 0 : uint8_t(kv::recordSlot(ids.back()));
    ids.push_back(builder.addRecordOnPage(archive_page, kvw::TYPE_ARCHIVE,
                                          codedtest::storedEmployee(base_slot, uint8_t(i & 3), base, target)));
    targets.push_back(target);
    base = target;
  }
  open(builder.finish());
  auto inSlot = [&](uint32_t id, const Buf& page_bytes, Buf& out) {
    out.assign(kv::EXPANDED_EMPLOYEE_SIZE, 0xEE);
    return expansion_.expandArchiveInSlot(page_bytes, kv::recordPage(id), kv::recordSlot(id), stored(id), out);
  };
  const Buf page_bytes = page(ids[0]);
  Buf out;
  // In slot order, each record starts from the one kept before it; the
  // tenth record of the chain still fails.
  for (int i = 0; i < 9; ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(inSlot(ids[i], page_bytes, out), 0);
    EXPECT_EQ(out, full(targets[i], uint16_t(i & 3)));
  }
  EXPECT_NE(inSlot(ids[9], page_bytes, out), 0);
  EXPECT_NE(inSlot(ids[9], page_bytes, out), 0);

  // A page whose first archive is damaged: nothing kept from the intact
  // page may stand in for it.
  Buf damaged = page_bytes;
  const Buf first = stored(ids[0]);
  const auto at = std::search(damaged.begin(), damaged.end(), first.begin(), first.end());
  ASSERT_NE(at, damaged.end());
  at[4] ^= 0x01;  // its stored CRC
  EXPECT_NE(inSlot(ids[3], damaged, out), 0);
  // Back on the intact page, the chain expands again from the start.
  ASSERT_EQ(inSlot(ids[5], page_bytes, out), 0);
  EXPECT_EQ(out, full(targets[5], 5 & 3));
  // A new employee size drops what was kept: the records no longer match
  // their CRCs over the longer size.
  expansion_.setEmployeeSize(FILE_EMPLOYEE_SIZE + 8);
  EXPECT_NE(inSlot(ids[6], page_bytes, out), 0);
}

TEST_F(CodedFile, ArchiveBaseWithWrongCrcFailsTheChain) {
  kvw::DataFileBuilder builder(PAGE);
  addDefaults(builder);
  const uint32_t archive_page = builder.newRecordPage();
  Buf first = changed(default_employee_, 1);
  Buf bad_base = codedtest::storedEmployee(0, 0, default_employee_, first);
  bad_base[5] ^= 0x10;
  uint32_t base_id = builder.addRecordOnPage(archive_page, kvw::TYPE_ARCHIVE, bad_base);
  // This record is sound: it is coded against `first`, exactly what the base's code produces. It
  // fails only if the CRC of the base is checked on the way up the chain as well.
  uint32_t top = builder.addRecordOnPage(
      archive_page, kvw::TYPE_ARCHIVE,
      codedtest::storedEmployee(uint8_t(kv::recordSlot(base_id)), 0, first, changed(first, 2)));
  open(builder.finish());
  Buf out;
  EXPECT_NE(expandArchive(base_id, out), 0);
  EXPECT_NE(expandArchive(top, out), 0);
}

// ---------------------------------------------------------------------------
// The payroll data scan

// The records are validated for the run the scan is given: its counters
// move, those of the run its handler reports into do not.
TEST_F(CodedFile, PayrollDataScanCountsIntoTheRunItIsGiven) {
  kvw::DataFileBuilder builder(PAGE);
  addDefaults(builder);
  const Buf employee = changed(default_employee_, 0x45);
  builder.addRecord(kvw::TYPE_EMPLOYEE, codedtest::storedEmployee(0, 0, default_employee_, employee));
  builder.addRecord(kvw::TYPE_EMPLOYEE, codedtest::storedEmployee(0, 0, default_employee_, employee));
  builder.addRecordOnPage(builder.newRecordPage(), kvw::TYPE_ARCHIVE,
                          codedtest::storedEmployee(0, 0x02, default_employee_, employee));
  Buf headings = default_headings_;
  headings[10] = 'H';
  builder.addRecord(kvw::TYPE_PAYSLIP_HEADINGS, codedtest::storedPayslipHeadings(1, default_headings_, headings));
  builder.addRecord(kvw::TYPE_PYDETS, Buf(40, 'd'));
  open(builder.finish());

  scantest::Capture capture;
  kv::RunState& run = capture.run;
  kv::RunState given;
  ASSERT_EQ(kv::payrollDataScan(given, *file_, expansion_, kv::checkEvents(run), nullptr), 0);
  EXPECT_EQ(given.employee_count, 2u);
  EXPECT_EQ(given.archive_count, 1u);
  EXPECT_EQ(given.payslip_headings_count, 1u);
  EXPECT_TRUE(given.pay_details_found);
  EXPECT_EQ(run.employee_count, 0u);
  EXPECT_EQ(run.archive_count, 0u);
  EXPECT_EQ(run.payslip_headings_count, 0u);
  EXPECT_FALSE(run.pay_details_found);
}

TEST_F(CodedFile, PayrollDataScanExpandsAndGoesOnAfterAFailure) {
  kvw::DataFileBuilder builder(PAGE);
  addDefaults(builder);
  Buf employee = changed(default_employee_, 0x45);
  uint32_t good = builder.addRecord(kvw::TYPE_EMPLOYEE, codedtest::storedEmployee(0, 0, default_employee_, employee));
  Buf crc_wrong = codedtest::storedEmployee(0, 0, default_employee_, employee);
  crc_wrong[4] ^= 0xFF;
  uint32_t broken = builder.addRecord(kvw::TYPE_EMPLOYEE, crc_wrong);
  const uint32_t archive_page = builder.newRecordPage();
  uint32_t hidden = builder.addRecordOnPage(archive_page, kvw::TYPE_ARCHIVE,
                                            codedtest::storedEmployee(0, 0x04, default_employee_, employee));
  uint32_t archive = builder.addRecordOnPage(archive_page, kvw::TYPE_ARCHIVE,
                                             codedtest::storedEmployee(0, 0x02, default_employee_, employee));
  Buf headings = default_headings_;
  headings[10] = 'H';
  uint32_t heads = builder.addRecord(kvw::TYPE_PAYSLIP_HEADINGS,
                                     codedtest::storedPayslipHeadings(1, default_headings_, headings));
  Buf other_default = {3, 0, 0x09, 0x01, 1, 'z', 0};
  uint32_t other = builder.addRecord(kvw::TYPE_DEFREC, other_default);
  uint32_t details = builder.addRecord(kvw::TYPE_PYDETS, Buf(40, 'd'));
  open(builder.finish());

  ASSERT_EQ(kv::payrollDataScan(run, *file_, expansion_, scantest::recording(run), nullptr), 0);
  auto find = [](uint32_t id) -> const scantest::Seen* {
    for (const auto& e : scantest::seen())
      if (e.record_id == id) return &e;
    return nullptr;
  };
  for (const auto& e : scantest::seen()) EXPECT_EQ(e.event, kv::EV_DATA_READ);

  const scantest::Seen* seen = find(good);
  ASSERT_NE(seen, nullptr);
  EXPECT_EQ(seen->status, 0);
  EXPECT_EQ(seen->data, full(employee, 0));

  seen = find(broken);
  ASSERT_NE(seen, nullptr);
  EXPECT_NE(seen->status, 0);
  EXPECT_EQ(seen->record_type, kv::REC_EMP_REC);

  EXPECT_EQ(find(hidden), nullptr);  // bit 2 of byte 1: passed over
  seen = find(archive);
  ASSERT_NE(seen, nullptr);
  EXPECT_EQ(seen->status, 0);
  EXPECT_EQ(seen->data, full(employee, 2));

  seen = find(heads);
  ASSERT_NE(seen, nullptr);
  EXPECT_EQ(seen->status, 0);
  headings[4] = 1;
  headings[5] = 0;
  EXPECT_EQ(seen->data, headings);

  seen = find(other);
  ASSERT_NE(seen, nullptr);
  EXPECT_EQ(seen->record_type, kv::REC_DEFREC);
  ASSERT_EQ(seen->data.size(), 10u);  // 12-byte slot data less the coded length
  EXPECT_EQ(seen->data[0], 0x09);

  seen = find(details);
  ASSERT_NE(seen, nullptr);
  EXPECT_EQ(seen->record_type, kv::REC_PYDETS);
  EXPECT_EQ(seen->data[0], 'd');

  // The default employee record, expanded behind its inner type, handed on
  // with the expanded size.
  uint32_t default_id = 0;
  ASSERT_EQ(kv::findSpecialRecord(*file_, kv::specialDefaultRecord(0x105), default_id), 0);
  seen = find(default_id);
  ASSERT_NE(seen, nullptr);
  EXPECT_EQ(seen->status, 0);
  ASSERT_EQ(seen->data.size(), 2914u);
  EXPECT_EQ(seen->data[0], 0x05);
  EXPECT_EQ(seen->data[1], 0x01);
  EXPECT_TRUE(std::equal(default_employee_.begin(), default_employee_.end(), seen->data.begin() + 2));
  EXPECT_TRUE(std::all_of(seen->data.begin() + 2 + FILE_EMPLOYEE_SIZE, seen->data.end(), [](uint8_t b) { return b == 0; }));
}

TEST_F(CodedFile, UnreadableCodedRecordEndsThePayrollDataScan) {
  kvw::DataFileBuilder builder(PAGE);
  addDefaults(builder);
  Buf employee = changed(default_employee_, 0x45);
  // A long stored record whose second piece lies past the end of the file.
  Buf long_stored = codedtest::storedEmployee(0, 0, default_employee_, employee);
  long_stored.resize(1200, 0);
  uint32_t long_id = builder.addRecord(kvw::TYPE_EMPLOYEE, long_stored);
  uint32_t after = builder.addRecord(kvw::TYPE_PYDETS, Buf(40, 'd'));
  std::vector<uint8_t> bytes = builder.finish();
  kvw::setNextPiece(bytes, PAGE, long_id, kvw::recordId(uint32_t(bytes.size() / PAGE) + 3, 1));
  open(bytes);
  EXPECT_NE(kv::payrollDataScan(run, *file_, expansion_, scantest::recording(run), nullptr), 0);
  for (const auto& e : scantest::seen()) {
    EXPECT_NE(e.record_id, long_id);
    EXPECT_NE(e.record_id, after);
  }

  // Other record types that cannot be read are passed over.
  scantest::seen().clear();
  kvw::DataFileBuilder second(PAGE);
  uint32_t unreadable = second.addRecord(0x0200, Buf(1200, 1));
  uint32_t later = second.addRecord(kvw::TYPE_PYDETS, Buf(40, 'd'));
  bytes = second.finish();
  kvw::setNextPiece(bytes, PAGE, unreadable, kvw::recordId(uint32_t(bytes.size() / PAGE) + 3, 1));
  kv::closeDataFile(file_);
  open(bytes);
  EXPECT_EQ(kv::payrollDataScan(run, *file_, expansion_, scantest::recording(run), nullptr), 0);
  bool saw_later = false;
  for (const auto& e : scantest::seen()) {
    EXPECT_NE(e.record_id, unreadable);
    saw_later |= e.record_id == later;
  }
  EXPECT_TRUE(saw_later);
}

TEST_F(CodedFile, PayrollDataScanAnswersAStopAtPassedOverArchives) {
  kvw::DataFileBuilder builder(PAGE);
  addDefaults(builder);
  for (int i = 0; i < 5; ++i)
    builder.addRecord(kvw::TYPE_ARCHIVE, codedtest::storedEmployee(0, 0x04, default_employee_, default_employee_));
  open(builder.finish());
  run.stop_requested = 1;
  EXPECT_EQ(kv::payrollDataScan(run, *file_, expansion_, scantest::recording(run), nullptr), kv::STOP_CODE);
  EXPECT_TRUE(scantest::seen().empty());
}

}  // namespace
