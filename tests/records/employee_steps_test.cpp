// The employee record check in steps, and the check that remembers the
// previous record: every step reads only its declared bytes, and the
// remembering check answers what the straight check answers for any
// sequence of records.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/run_state.h"
#include "record_builder.h"
#include "records/validators.h"

namespace {

using kv::EmployeeCheckStep;
using kv::FieldError;
using kvtest::Record;

constexpr size_t SIZE = kv::EMPLOYEE_RECORD_SIZE;
constexpr size_t FOURTH_PENSION = 283 + 96;

std::string describe(const FieldError& e) { return e ? std::to_string(*e) : "none"; }

bool inRanges(const EmployeeCheckStep& s, size_t offset) {
  for (const kv::ByteRange& r : s.ranges) {
    if (offset >= r.offset && offset < size_t(r.offset) + r.size) return true;
  }
  return false;
}

// An employee record with every checked field filled in and valid: texts,
// pension items, SC60 entries, both banks and pay items of each form.
Record filledEmployee() {
  Record r = kvtest::goodEmployee();
  r.text(0, 6, "E001").u32(7, 42).i16(13, 1).i16(19, 7).i16(15, 1).i16(17, 6);
  r.text(53, 25, "1 High Street").text(79, 25, "Cardiff").text(183, 20, "Note");
  r.text(204, 15, "C12").text(220, 13, "AB123456C").u8(234, 'F');
  r.raw(235, "1234567").u8(242, 0x80 | '2');
  r.date(243, 12, 5, 75).date(249, 1, 4, 2001).u16(267, 3).money(273, 1, 120.5);
  r.money(283, 0, 50.0).money(283 + 10, 0, 25.0).i16(283 + 28, 3);
  r.money(283 + 32, 1, 10.0).i16(283 + 32 + 28, 20).i32(1421, 100);
  r.i16(423, 1).u8(425, 'D').i32(437, -20).date(441, 5, 6, 2002).i16(447, 2).i16(449, 4);
  r.i16(470, 1).i16(472, 5).date(474, 1, 4, 2010).i32(480, 12345);
  r.date(576, 3, 3, 2009).u8(582, 'B');
  r.text(583, 6, "123456").text(590, 10, "12345678").text(601, 25, "J Smith").text(627, 15, "R1");
  r.raw(643, "ABCDEFGH");
  r.u8(651, 'Q').text(652, 6, "654321").text(659, 10, "87654321").text(670, 25, "J Smith");
  r.money(720, 2, 99.99);
  const char* gross[] = {"Basic 1000.00", "Overtime @ 1.5 8", "*H", "Bonus 250.00N", "*12 5.00"};
  for (size_t k = 0; k < 5; ++k) r.text(730 + 21 * k, 20, gross[k]);
  r.text(961, 20, "*A1").text(961 + 21, 20, "Union -3.50");
  r.text(2644, 20, "Loan 20.00").text(2665, 20, "*L");
  return r;
}

// A record of an early tax year whose fourth pension item has data only in
// its total pension pair: it moves into slot 3, which is free, and the bad
// scheme code there is not checked. In later tax years slot 3 is checked.
Record movingFourthPension() {
  Record r = filledEmployee();
  r.money(283 + 64, 0, 0.0).i16(283 + 64 + 28, 9);
  r.money(FOURTH_PENSION, 0, 0.0).money(FOURTH_PENSION + 10, 0, 0.0).i16(FOURTH_PENSION + 28, 1);
  r.i32(1421 + 24 + 4, 7);
  return r;
}

struct Base {
  const char* what;
  Record record;
};

// Records to hold the steps against: passing, and failing in each kind of
// step (some in several at once).
std::vector<Base> baseRecords() {
  std::vector<Base> bases = {
      {"built-in default", Record(kv::defaultEmployeeRecord())},
      {"filled", filledEmployee()},
      {"moving fourth pension", movingFourthPension()},
  };
  auto damaged = [&](const char* what, auto apply) {
    Record r = filledEmployee();
    apply(r);
    bases.push_back({what, r});
  };
  damaged("code, settings, address", [](Record& r) { r.u8(6, 'x').i16(19, 57).u8(130, 0); });
  damaged("c/o number, dates", [](Record& r) { r.u8(242, 0x80).date(249, 1, 13, 2001); });
  damaged("pension, SC60", [](Record& r) { r.i16(283 + 64 + 28, 9).i16(470 + 14 * 5 + 2, 5); });
  damaged("banks", [](Record& r) { r.text(583, 6, "12 345").u8(652 + 62, 0).u8(651, 0); });
  damaged("pay items", [](Record& r) { r.text(730 + 21 * 7, 20, "*0").text(961 + 21 * 4, 20, "*S 1.00"); });
  damaged("late after tax items", [](Record& r) { r.text(2665, 20, "*100").u8(2665 + 20, 'x'); });
  damaged("late after tax items absent", [](Record& r) { r.u8(2644, 0).raw(2645, std::string(41, '\xFF')); });
  return bases;
}

class EmployeeSteps : public ::testing::Test {
 protected:
  // The tax year of the records checked (a run's start value to begin with).
  uint32_t tax_year = 0;

  // What the check remembers from record to record, as the check of one
  // file does.
  kv::EmployeeCheckMemo memo;
};

TEST_F(EmployeeSteps, StraightCheckOfTheBaseRecords) {
  // The bases fail where they were made to fail, so the dependency test
  // below holds the steps against passing and failing fields alike.
  const std::vector<Base> bases = baseRecords();
  const FieldError expected[] = {35, std::nullopt, 54, 28, 45, 54, 68, 80, 81, std::nullopt};
  ASSERT_EQ(bases.size(), std::size(expected));
  for (uint32_t year : {102u, 111u}) {
    tax_year = year;
    for (size_t k = 0; k < bases.size(); ++k) {
      FieldError want = expected[k];
      if (k == 2 && year <= 102) want = std::nullopt;  // the fourth item takes the place of slot 3
      EXPECT_EQ(kv::checkEmployeeRecordStraight(bases[k].record.span(), tax_year), want)
          << bases[k].what << " " << year;
    }
  }
}

// Every step answers the same whatever the bytes outside its ranges: one
// byte at a time over the whole record with a few values, and all of them
// at once with random bytes. Steps that do not read the tax year answer the
// same in every tax year.
TEST_F(EmployeeSteps, StepsReadOnlyTheirDeclaredBytes) {
  auto steps = kv::employeeCheckSteps();
  std::mt19937 random(20261217);
  const uint8_t values[] = {0x00, ' ', '1', 'A', '@', 0xFF};
  for (const Base& base : baseRecords()) {
    for (uint32_t year : {102u, 111u}) {
      tax_year = year;
      for (size_t k = 0; k < steps.size(); ++k) {
        const EmployeeCheckStep& s = steps[k];
        std::vector<uint8_t> bytes(base.record.bytes.begin(), base.record.bytes.begin() + SIZE);
        const FieldError expected = s.check(bytes, tax_year);
        size_t differ = 0;
        std::string first;
        for (size_t offset = 0; offset < SIZE; ++offset) {
          if (inRanges(s, offset)) continue;
          const uint8_t kept = bytes[offset];
          for (uint8_t v : values) {
            bytes[offset] = v;
            if (FieldError got = s.check(bytes, tax_year); got != expected && differ++ == 0) {
              first = "offset " + std::to_string(offset) + " = " + std::to_string(v) + ": " + describe(got);
            }
          }
          bytes[offset] = kept;
        }
        for (int round = 0; round < 16; ++round) {
          std::vector<uint8_t> noisy = bytes;
          for (size_t offset = 0; offset < SIZE; ++offset) {
            if (!inRanges(s, offset)) noisy[offset] = uint8_t(random());
          }
          if (FieldError got = s.check(noisy, tax_year); got != expected && differ++ == 0)
            first = "random outside bytes";
        }
        if (!s.reads_tax_year) {
          for (uint32_t other : {0u, 102u, 103u, 111u}) {
            if (FieldError got = s.check(bytes, other); got != expected && differ++ == 0) {
              first = "tax year " + std::to_string(other);
            }
          }
        }
        EXPECT_EQ(differ, 0u) << base.what << ", tax year " << year << ", step " << k << " (expected "
                              << describe(expected) << "): " << first;
      }
    }
  }
}

// Long sequences of records, each a small change of the one before (fields
// failing and passing again, tax year and size changes, records seen
// before): the remembering check answers as the straight check.
class RecordSequence {
 public:
  // The sequence changes `tax_year`, the tax year of its records.
  RecordSequence(uint32_t seed, uint32_t& tax_year) : tax_year_(tax_year), random_(seed), bases_(baseRecords()) {
    current_ = bases_[1].record;
  }

  // The next record of the sequence; may change the tax year.
  const Record& next() {
    history_.push_back(current_);
    if (history_.size() > 16) history_.erase(history_.begin());
    switch (pick(16)) {
      case 0:
      case 1:  // a record seen a little before
        current_ = history_[pick(history_.size())];
        break;
      case 2:  // a fresh base record
        current_ = bases_[pick(bases_.size())].record;
        break;
      case 3:
      case 4:  // the failing fields pass again
        healFirstFailingStep();
        break;
      case 5:  // a step's bytes as a base has them
        restoreStep(pickStep(), bases_[pick(bases_.size())].record);
        break;
      case 6:
        tax_year_ = std::array<uint32_t, 5>{0, 101, 102, 103, 111}[pick(5)];
        break;
      case 7: {  // this record delivered with another size, mostly a valid one
        last_ = current_;
        last_.resize(std::array<size_t, 6>{SIZE + 1, SIZE + 15, SIZE - 1, SIZE + 16, 100, 0}[pick(6)]);
        for (size_t k = SIZE; k < last_.size(); ++k) last_.bytes[k] = uint8_t(random_());
        return last_;
      }
      case 8:
        current_.text(payItemOffset(), 20, PAY_ITEM_TEXTS[pick(std::size(PAY_ITEM_TEXTS))]);
        break;
      case 9:  // a period or other small setting, in range or not
        current_.i16(std::array<size_t, 8>{11, 13, 15, 17, 19, 21, 447, 470 + 14 * 2 + 2}[pick(8)],
                     int16_t(int(pick(62)) - 3));
        break;
      case 10:  // a money item of a pension slot, the HPA or bank 2
        current_.money(std::array<size_t, 8>{273, 283, 293, 315, 347, 379, 389, 720}[pick(8)], uint16_t(pick(5)),
                       AMOUNTS[pick(std::size(AMOUNTS))]);
        break;
      case 11:  // a scheme code or a total pension pair
        if (pick(2) == 0) {
          current_.i16(283 + 32 * pick(4) + 28, int16_t(std::array<int, 5>{0, 3, 8, 9, 20}[pick(5)]));
        } else {
          current_.i32(1421 + 8 * pick(4) + 4 * pick(2), int32_t(pick(3)) - 1);
        }
        break;
      default:  // any byte of any step, or of no step
        current_.u8(pick(SIZE), BYTES[pick(std::size(BYTES))]);
        break;
    }
    last_ = current_;
    return last_;
  }

 private:
  static constexpr const char* PAY_ITEM_TEXTS[] = {
      "",          "Basic 1000.00", "Overtime @ 1.5 8", "*H",   "*0",           "Pay @ 100 10000",
      "*S 1.00",   "*100",          "Bonus 250.00N",    "*A2",  "Tax 12345678", "Rate @ 1.1234567",
  };
  static constexpr double AMOUNTS[] = {0.0, 0.00004, 1.5, -5.0, 1e10, -1e10,
                                       std::numeric_limits<double>::quiet_NaN()};
  static constexpr uint8_t BYTES[] = {0x00, ' ', '0', '5', 'A', 'M', '*', '@', 0x80, 0xFF};

  size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(random_); }

  size_t payItemOffset() {
    size_t k = pick(18);
    if (k < 11) return 730 + 21 * k;
    if (k < 16) return 961 + 21 * (k - 11);
    return 2644 + 21 * (k - 16);
  }

  const EmployeeCheckStep& pickStep() {
    auto steps = kv::employeeCheckSteps();
    return steps[pick(steps.size())];
  }

  void restoreStep(const EmployeeCheckStep& s, const Record& from) {
    for (const kv::ByteRange& r : s.ranges) {
      for (size_t k = r.offset; k < size_t(r.offset) + r.size; ++k) current_.bytes[k] = from.bytes[k];
    }
  }

  // The first step that fails takes its bytes from the filled record, where
  // it passes.
  void healFirstFailingStep() {
    for (const EmployeeCheckStep& s : kv::employeeCheckSteps()) {
      if (s.check(current_.span(), tax_year_)) return restoreStep(s, bases_[1].record);
    }
  }

  uint32_t& tax_year_;
  std::mt19937 random_;
  std::vector<Base> bases_;
  std::vector<Record> history_;
  Record current_{SIZE};
  Record last_{SIZE};
};

TEST_F(EmployeeSteps, RememberingCheckAnswersAsTheStraightCheck) {
  for (uint32_t seed : {1u, 2u, 3u, 4u}) {
    tax_year = 111;
    RecordSequence sequence(seed, tax_year);
    size_t differ = 0, passed = 0;
    std::set<uint32_t> errors;
    for (int n = 0; n < 20000; ++n) {
      const Record& r = sequence.next();
      const FieldError straight = kv::checkEmployeeRecordStraight(r.span(), tax_year);
      const FieldError remembered = kv::checkEmployeeRecord(memo, r.span(), tax_year);
      if (straight) {
        errors.insert(*straight);
      } else {
        ++passed;
      }
      if (remembered != straight && differ++ < 5) {
        ADD_FAILURE() << "seed " << seed << ", record " << n << ", tax year " << tax_year
                      << ", size " << r.size() << ": " << describe(remembered) << ", straight "
                      << describe(straight);
      }
    }
    EXPECT_EQ(differ, 0u) << "seed " << seed;
    // The sequences pass often and fail in many fields, so both sides of
    // the steps are met.
    EXPECT_GT(passed, 2000u) << "seed " << seed;
    EXPECT_GE(errors.size(), 30u) << "seed " << seed;
  }
}

// The same record under another tax year: the pension step is run again.
TEST_F(EmployeeSteps, TaxYearChangeIsSeen) {
  const Record r = movingFourthPension();
  tax_year = 111;
  EXPECT_EQ(kv::checkEmployeeRecord(memo, r.span(), tax_year), 54u);
  tax_year = 102;
  EXPECT_EQ(kv::checkEmployeeRecord(memo, r.span(), tax_year), std::nullopt);
  tax_year = 103;
  EXPECT_EQ(kv::checkEmployeeRecord(memo, r.span(), tax_year), 54u);
}

// A failing record and then a record that passes a step the failing one did
// not reach: the later steps are not taken as passed.
TEST_F(EmployeeSteps, StepsAfterAnErrorAreNotTakenAsPassed) {
  Record bad_code = filledEmployee();
  bad_code.u8(6, 'x');
  Record bad_item = filledEmployee();
  bad_item.text(961, 20, "*0");
  tax_year = 111;
  EXPECT_EQ(kv::checkEmployeeRecord(memo, bad_item.span(), tax_year), 81u);
  bad_item.u8(6, 'x');
  EXPECT_EQ(kv::checkEmployeeRecord(memo, bad_item.span(), tax_year), 28u);
  bad_item.text(0, 6, "E001");
  EXPECT_EQ(kv::checkEmployeeRecord(memo, bad_item.span(), tax_year), 81u);
  EXPECT_EQ(kv::checkEmployeeRecord(memo, bad_code.span(), tax_year), 28u);
  EXPECT_EQ(kv::checkEmployeeRecord(memo, filledEmployee().span(), tax_year), std::nullopt);
  // Size errors come first and leave nothing behind.
  Record short_record = bad_item;
  short_record.resize(SIZE - 1);
  EXPECT_EQ(kv::checkEmployeeRecord(memo, short_record.span(), tax_year), kv::ERR_BAD_RECORD_SIZE);
  EXPECT_EQ(kv::checkEmployeeRecord(memo, bad_item.span(), tax_year), 81u);
}

}  // namespace

namespace {

// The check told how a record differs from the record before it (the
// blocks where their bytes differ, and some more) and which steps pass on
// that one answers what the straight check answers, and the steps it gives
// back as passing do pass, along sequences that change the tax year and
// the record size too.
TEST_F(EmployeeSteps, CheckOfTheChangedBlocksAnswersAsTheStraightCheck) {
  for (uint32_t seed : {5u, 6u}) {
    tax_year = 111;
    RecordSequence sequence(seed, tax_year);
    std::mt19937 random(seed);
    Record before(SIZE);
    kv::EmployeeChanges changes;  // base_passes 0: nothing known yet
    size_t differ = 0;
    for (int n = 0; n < 6000; ++n) {
      const Record r = sequence.next();
      const size_t common = std::min({r.size(), before.size(), SIZE});
      changes.changed = {};
      for (size_t k = 0; k < SIZE; ++k)
        if (k >= common || r.bytes[k] != before.bytes[k] || random() % 512 == 0) changes.mark(k, 1);
      uint64_t passes = ~uint64_t(0);
      const FieldError told = kv::checkEmployeeRecordChanged(r.span(), tax_year, changes, &passes);
      const FieldError straight = kv::checkEmployeeRecordStraight(r.span(), tax_year);
      if (told != straight && differ++ < 5)
        ADD_FAILURE() << "seed " << seed << ", record " << n << ", tax year " << tax_year << ": "
                      << describe(told) << ", straight " << describe(straight);
      const auto steps = kv::employeeCheckSteps();
      for (size_t k = 0; k < steps.size(); ++k) {
        if ((passes >> k) & 1) {
          EXPECT_FALSE(steps[k].check(r.span().first(SIZE), tax_year))
              << "seed " << seed << ", record " << n << ", step " << k;
        }
      }
      changes.base_passes = passes;
      changes.base_tax_year = tax_year;
      before = r;
    }
    EXPECT_EQ(differ, 0u) << "seed " << seed;
  }
}

}  // namespace
