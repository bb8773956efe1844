// The record CRC carried on from a base's CRC over the changed bytes must
// decide exactly as the CRC over the whole expanded record: on random
// records and chains, changes on the cancel flag and on the last byte of
// the file employee size, every employee layout's size, and damaged CRCs.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "checks/expansion.h"
#include "checks/scans.h"
#include "records/records.h"
#include "tests/checks/coded_records.h"
#include "tests/checks/scan_capture.h"
#include "tests/common/testutil.h"
#include "tools/writer/records_writer.h"
#include "tools/writer/writer.h"

namespace {

using codedtest::Buf;

constexpr size_t FLAG = 21;  // the cancel flag of the expanded record

Buf randomBytes(std::mt19937& rng, size_t size) {
  Buf out(size);
  for (auto& b : out) b = uint8_t(rng());
  return out;
}

// `record` (file-employee-size bytes) with changed runs at random places,
// and always one on the cancel flag and one on the last byte.
Buf changedAtRandom(std::mt19937& rng, const Buf& record) {
  Buf out = record;
  const size_t size = out.size();
  auto change = [&](size_t at, size_t count) {
    for (size_t i = at; i < std::min(size, at + count); ++i) out[i] = uint8_t(out[i] + 1 + rng() % 255);
  };
  const int runs = int(rng() % 12);
  for (int r = 0; r < runs; ++r) change(rng() % size, 1 + rng() % 20);
  const size_t at = FLAG - 2 + rng() % 4;  // 19 to 22, reaching 21 or 22
  change(at, std::max<size_t>(FLAG + 1 - at, 1) + rng() % 3);
  change(size - 1 - rng() % 3, 3);  // up to the last byte
  return out;
}

// A record as expanded: the first `size` bytes, the cancel flag, zeros.
Buf expanded(const Buf& record, uint16_t cancel) {
  Buf out = record;
  out.resize(kv::EXPANDED_EMPLOYEE_SIZE, 0);
  out[FLAG] = uint8_t(cancel);
  out[FLAG + 1] = 0;
  return out;
}

struct Outcome {
  int status;
  Buf output;
};

// The expansion of `stored` on `base` both ways: with the CRC over the
// whole record, and carried on from `base_crc`.
std::pair<Outcome, Outcome> bothWays(kv::PayrollExpansion& expansion, const Buf& stored, const Buf& base,
                                     uint16_t base_crc) {
  Outcome plain{0, base}, carried{0, base};
  plain.status = expansion.finishEmployeeExpansion(stored, plain.output);
  carried.status = expansion.finishEmployeeExpansion(stored, carried.output, base_crc);
  return {plain, carried};
}

// Test names of the employee record sizes: "size2248".
std::string employeeSizeName(const ::testing::TestParamInfo<uint32_t>& info) {
  return "size" + std::to_string(info.param);
}

class FinishFromBase : public ::testing::TestWithParam<uint32_t> {
 protected:
  // An expansion of no file: the finishing steps read no default record.
  kv::PayrollExpansion expansion_;
};

// Chains of records on each base in turn, as an archive chain expands.
TEST_P(FinishFromBase, AgreesWithTheWholeRecordCrcAlongRandomChains) {
  const uint32_t size = GetParam();
  expansion_.setEmployeeSize(size);
  std::mt19937 rng(size);
  Buf record = randomBytes(rng, size);
  Buf base = expanded(record, uint16_t(rng() % 4));
  uint16_t base_crc = codedtest::recordCrc(record, size);
  for (int step = 0; step < 25; ++step) {
    SCOPED_TRACE("step " + std::to_string(step));
    const Buf target = changedAtRandom(rng, record);
    const uint8_t flags = uint8_t(rng() % 4);
    // The code is made against the base as it stands in the output, its
    // cancel flag included.
    const Buf stored = codedtest::storedEmployee(0, flags, Buf(base.begin(), base.begin() + size), target);

    auto [plain, carried] = bothWays(expansion_, stored, base, base_crc);
    ASSERT_EQ(plain.status, 0);
    ASSERT_EQ(carried.status, 0);
    EXPECT_EQ(carried.output, expanded(target, flags));
    EXPECT_EQ(carried.output, plain.output);

    // A stored CRC off by any one bit fails both ways, with the same output.
    Buf bad_crc = stored;
    bad_crc[4 + rng() % 2] ^= uint8_t(1u << (rng() % 8));
    auto [plain_bad, carried_bad] = bothWays(expansion_, bad_crc, base, base_crc);
    EXPECT_NE(plain_bad.status, 0);
    EXPECT_NE(carried_bad.status, 0);
    EXPECT_EQ(carried_bad.output, plain_bad.output);

    // A changed literal byte: fails unless it lands on the cancel flag, the
    // same both ways.
    Buf bad_literal = stored;
    bad_literal[bad_literal.size() - 2] ^= 0x5A;  // the last literal before the end code
    auto [plain_lit, carried_lit] = bothWays(expansion_, bad_literal, base, base_crc);
    EXPECT_EQ(carried_lit.status, plain_lit.status);
    EXPECT_EQ(carried_lit.output, plain_lit.output);

    base = carried.output;
    base_crc = uint16_t(stored[4] | stored[5] << 8);
    record = target;
  }
}

// Codes that fail before the CRC: they write and fail just as before.
TEST_P(FinishFromBase, CodesThatFailLeaveTheSameOutput) {
  const uint32_t size = GetParam();
  expansion_.setEmployeeSize(size);
  std::mt19937 rng(size + 1);
  const Buf record = randomBytes(rng, size);
  const Buf base = expanded(record, 2);
  const uint16_t base_crc = codedtest::recordCrc(record, size);
  // Three literals from `at` on, after skips of at most 2047 bytes.
  auto threeAt = [](size_t at) {
    Buf code;
    for (; at > 2047; at -= 2047) code.insert(code.end(), {0xF0, 0xFF});
    code.insert(code.end(), {uint8_t(0x80 | ((at >> 8) << 4) | 3), uint8_t(at & 0xFF), 1, 2, 3, 0xFF});
    return code;
  };
  const Buf codes[] = {
      threeAt(size - 3),  // up to the last byte: the writes pass
      threeAt(size - 2),  // one byte past the size
      {0x03, 9, 9, 9, 9},  // no end code
      {0x02, 1, 2},        // literals missing
  };
  for (const Buf& code : codes) {
    Buf stored = {0, 1, 0, 0, 0x34, 0x12};
    stored.insert(stored.end(), code.begin(), code.end());
    auto [plain, carried] = bothWays(expansion_, stored, base, base_crc);
    EXPECT_NE(plain.status, 0);  // a CRC of 0x1234 or a bad code
    EXPECT_EQ(carried.status, plain.status);
    EXPECT_EQ(carried.output, plain.output);
  }
}

// Every stored employee layout, sizes around the cancel flag, and the
// largest size, where the code may write the record's last byte.
INSTANTIATE_TEST_SUITE_P(EmployeeSizes, FinishFromBase,
                         ::testing::Values(2248u, 2352u, 2802u, 2878u, 2890u, 2894u, 2914u, 2249u, 2913u, 40u,
                                           24u, 23u, 22u),
                         employeeSizeName);

// ---------------------------------------------------------------------------
// Random archive chains in one page, through the payroll data scan.

class PayrollFile : public ::testing::Test {
 protected:
  void SetUp() override {
    scantest::seen().clear();
    scantest::stopAtRecord() = -1;
  }
  void TearDown() override {
    if (file_) kv::closeDataFile(file_);
  }
  scantest::Capture capture_;  // the run state and engine as the program sets them up
  kv::RunState& run = capture_.run;
  kvtest::TempDir dir_;
  kv::DataFilePtr file_;
};

class RandomChains : public PayrollFile, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(RandomChains, EveryArchiveExpandsAsItsChainGivesOrFails) {
  const uint32_t size = GetParam();
  std::mt19937 rng(size * 7);
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    kvw::DataFileBuilder builder(2048);
    // A default record is read no further than the record's size, so its
    // code must be shorter: random bytes with runs of zeros between them.
    Buf default_employee = randomBytes(rng, size);
    for (size_t i = 0; i < size; ++i)
      if (i % 16 >= 8) default_employee[i] = 0;
    uint32_t id = builder.addRecord(kvw::TYPE_DEFREC, codedtest::defaultRecord(0x105, default_employee));
    builder.setSpecial(kv::specialDefaultRecord(0x105), id);
    const uint32_t page = builder.newRecordPage();

    // Each archive is based on the default record or on a random earlier
    // one; some have a damaged CRC, which fails them and every record
    // based on them. What each should expand to is worked out on the way.
    struct Archive {
      uint32_t id;
      Buf target;  // the record, file employee size
      uint16_t cancel;
      bool expands;
      uint32_t chain;
    };
    std::vector<Archive> archives;
    for (int i = 0; i < 24; ++i) {
      const bool on_default = archives.empty() || rng() % 8 == 0;
      // Mostly the one before, so that some chains pass the longest allowed.
      const Archive* base = nullptr;
      if (!on_default) base = &archives[rng() % 3 != 0 ? archives.size() - 1 : rng() % archives.size()];
      const Buf& base_record = base ? base->target : default_employee;
      Buf base_bytes = base_record;
      if (base && size > FLAG) base_bytes[FLAG] = uint8_t(base->cancel);  // as it stands once expanded
      if (base && size > FLAG + 1) base_bytes[FLAG + 1] = 0;
      const Buf target = changedAtRandom(rng, base_bytes);
      const uint8_t flags = uint8_t(rng() % 4);
      Buf stored = codedtest::storedEmployee(base ? uint8_t(kv::recordSlot(base->id)) : 0, flags, base_bytes, target);
      const bool damaged = rng() % 10 == 0;
      if (damaged) stored[4] ^= uint8_t(1u << (rng() % 8));
      Archive a{0, target, flags, !damaged && (!base || base->expands), base ? base->chain + 1 : 1};
      a.expands = a.expands && a.chain <= kv::MAX_ARCHIVE_CHAIN;
      a.id = builder.addRecordOnPage(page, kvw::TYPE_ARCHIVE, stored);
      if (a.id == 0) break;  // the page is full
      archives.push_back(a);
    }
    const std::string path = dir_.file("kc001y10.dat");
    kvw::writeFile(path, builder.finish());
    ASSERT_EQ(kv::openDataFile(kvtest::testEngine(), path.c_str(), 32, file_), 0);
    kv::PayrollExpansion scanned(file_.get(), size);

    scantest::seen().clear();
    ASSERT_EQ(kv::payrollDataScan(run, *file_, scanned, scantest::recording(run), nullptr), 0);
    size_t checked = 0;
    for (const auto& a : archives) {
      for (const auto& e : scantest::seen()) {
        if (e.record_id != a.id) continue;
        ++checked;
        SCOPED_TRACE("slot " + std::to_string(kv::recordSlot(a.id)));
        EXPECT_EQ(e.status == 0, a.expands);
        // A record that fails is handed on as zeros, never as what an
        // earlier record left in the buffer.
        EXPECT_EQ(e.data, a.expands ? expanded(a.target, a.cancel) : Buf(kv::EXPANDED_EMPLOYEE_SIZE, 0));
      }
    }
    EXPECT_EQ(checked, archives.size());

    // Last slot first, with nothing kept: each walks its whole chain down.
    kv::PayrollExpansion walked(file_.get(), size);
    kv::PageRef page_ref;
    ASSERT_EQ(kv::getPage(*file_, page, page_ref), 0);
    const Buf page_bytes(page_ref.begin(), page_ref.end());
    for (auto a = archives.rbegin(); a != archives.rend(); ++a) {
      SCOPED_TRACE("walked, slot " + std::to_string(kv::recordSlot(a->id)));
      Buf stored;
      ASSERT_EQ(kv::readStoredRecordInPage(*file_, page_bytes, page, kv::recordSlot(a->id), stored), 0);
      Buf out(kv::EXPANDED_EMPLOYEE_SIZE, 0xEE);
      const int status = walked.expandArchiveInSlot(page_bytes, page, kv::recordSlot(a->id), stored, out);
      EXPECT_EQ(status == 0, a->expands);
      if (a->expands) {
        EXPECT_EQ(out, expanded(a->target, a->cancel));
      }
    }
    kv::closeDataFile(file_);
  }
}

INSTANTIATE_TEST_SUITE_P(EmployeeSizes, RandomChains, ::testing::Values(2248u, 2802u, 2894u, 2914u),
                         employeeSizeName);

// An archive kept as a base is expanded again in its own slot, where it is
// kept; one that then fails must leave nothing kept for the records based
// on it.
TEST_F(PayrollFile, ArchiveExpandedAgainInItsKeptSlot) {
  const uint32_t size = 2248;
  std::mt19937 rng(9);
  Buf default_employee = randomBytes(rng, size);
  for (size_t i = 0; i < size; ++i)
    if (i % 16 >= 8) default_employee[i] = 0;
  kvw::DataFileBuilder builder(2048);
  uint32_t id = builder.addRecord(kvw::TYPE_DEFREC, codedtest::defaultRecord(0x105, default_employee));
  builder.setSpecial(kv::specialDefaultRecord(0x105), id);
  const uint32_t page = builder.newRecordPage();
  const Buf first = changedAtRandom(rng, default_employee);
  const Buf stored_first = codedtest::storedEmployee(0, 1, default_employee, first);
  const uint32_t first_id = builder.addRecordOnPage(page, kvw::TYPE_ARCHIVE, stored_first);
  Buf first_expanded = expanded(first, 1);
  first_expanded.resize(size);
  const Buf second = changedAtRandom(rng, first_expanded);
  const Buf stored_second = codedtest::storedEmployee(uint8_t(kv::recordSlot(first_id)), 2, first_expanded, second);
  const uint32_t second_id = builder.addRecordOnPage(page, kvw::TYPE_ARCHIVE, stored_second);
  const std::string path = dir_.file("kc001y10.dat");
  kvw::writeFile(path, builder.finish());
  ASSERT_EQ(kv::openDataFile(kvtest::testEngine(), path.c_str(), 32, file_), 0);
  kv::PayrollExpansion expansion(file_.get(), size);

  kv::PageRef page_ref;
  ASSERT_EQ(kv::getPage(*file_, page, page_ref), 0);
  const Buf page_bytes(page_ref.begin(), page_ref.end());
  const kv::Bytes held = expansion.archivePage(page_bytes, page);
  EXPECT_TRUE(std::equal(held.begin(), held.end(), page_bytes.begin(), page_bytes.end()));
  Buf scratch(kv::EXPANDED_EMPLOYEE_SIZE, 0xEE);
  auto kept = [&](uint32_t record_id, const Buf& stored) {
    const uint8_t* at = nullptr;
    const int status = expansion.expandArchiveKept(held, page, kv::recordSlot(record_id), stored, scratch, at);
    if (status != 0) {
      EXPECT_EQ(at, scratch.data());
    }
    return std::pair(status, status == 0 ? Buf(at, at + kv::EXPANDED_EMPLOYEE_SIZE) : Buf());
  };
  EXPECT_EQ(kept(second_id, stored_second), std::pair(0, expanded(second, 2)));  // keeps the first as its base
  EXPECT_EQ(kept(first_id, stored_first), std::pair(0, expanded(first, 1)));     // in its own kept slot
  EXPECT_EQ(kept(second_id, stored_second), std::pair(0, expanded(second, 2)));
  // Another record's code under the first one's CRC: it writes a different
  // record into the slot, then fails.
  Buf damaged = codedtest::storedEmployee(0, 1, default_employee, changedAtRandom(rng, default_employee));
  std::copy(stored_first.begin() + 4, stored_first.begin() + 6, damaged.begin() + 4);
  EXPECT_NE(kept(first_id, damaged).first, 0);
  // The first is read again from the page for the second.
  EXPECT_EQ(kept(second_id, stored_second), std::pair(0, expanded(second, 2)));
}

}  // namespace
