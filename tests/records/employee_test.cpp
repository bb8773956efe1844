// The employee record check (employee and archive records) and the
// built-in default employee record.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/run_state.h"
#include "record_builder.h"
#include "records/validators.h"
#include "tools/writer/payroll_writer.h"

namespace {

using kv::FieldError;
using kvtest::Record;

// One row of a damage table: a change made to a good record and the result the check must then
// give. Rows that expect std::nullopt matter as much as the failing ones, since they pin the
// values that still pass next to those that don't.
struct Damage {
  const char* what;
  std::function<void(Record&)> apply;
  FieldError expected;
};

// gtest builds a new fixture for each TEST_F, so the memo and the tax year start afresh in every
// test, while within one test the memo carries over from record to record.
class EmployeeRecord : public ::testing::Test {
 protected:
  // The tax year of the records checked (a run's start value to begin with).
  uint32_t tax_year = 0;

  // What the check remembers from record to record, as the check of one
  // file does.
  kv::EmployeeCheckMemo memo;

  // Each damage is applied to its own copy of the good record, so damages never add up, but the
  // memo is shared by the whole table. A row therefore also shows that its result holds after the
  // records checked before it. A test that needs a tax year other than 0 must set it before this
  // call.
  void expectDamages(const std::vector<Damage>& damages) {
    // The undamaged record has to pass first, or a failing row would say nothing about its damage.
    // ASSERT leaves this helper at once, so the rows are skipped when the starting record is
    // already bad.
    ASSERT_EQ(kv::checkEmployeeRecord(memo, kvtest::goodEmployee().span(), tax_year), std::nullopt);
    for (const Damage& d : damages) {
      Record r = kvtest::goodEmployee();
      d.apply(r);
      // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the row's
      // label tells which one failed.
      EXPECT_EQ(kv::checkEmployeeRecord(memo, r.span(), tax_year), d.expected) << d.what;
    }
  }
};

// The default leaves the name blank, which is error 35. Filling in that one field makes the same
// record pass, so no other default value breaks a rule at tax year 0.
TEST_F(EmployeeRecord, BuiltInDefaultFailsOnlyTheName) {
  Record r(kv::defaultEmployeeRecord());
  EXPECT_EQ(kv::checkEmployeeRecord(memo, r.span(), tax_year), 35u);
  r.text(27, 25, "A");
  EXPECT_EQ(kv::checkEmployeeRecord(memo, r.span(), tax_year), std::nullopt);
}

TEST_F(EmployeeRecord, BuiltInDefaultBytes) {
  auto d = kv::defaultEmployeeRecord();
  // Compares as many bytes as the expected text holds, NULs included. That is why the literal with
  // a NUL inside is given an explicit length of 7: built from the pointer alone, the string would
  // end before the NUL and the terminator would go unchecked.
  auto at = [&d](size_t offset, std::string_view expected) {
    return std::string(reinterpret_cast<const char*>(d.data()) + offset, expected.size()) == expected;
  };
  EXPECT_TRUE(at(0, std::string("      \0", 7)));
  EXPECT_TRUE(at(27, std::string(25, ' ') + '\0'));
  EXPECT_TRUE(at(234, std::string(8, ' ') + '\0'));  // 234 to 241 blank, 242 zero
  EXPECT_TRUE(at(426, std::string(" ") + std::string(6, ' ') + '\0' + ' '));  // coded entry
  EXPECT_TRUE(at(451, std::string(" ") + std::string(6, ' ') + '\0' + ' '));
  // The two bank blocks start at 583 and 652, so these eight bytes are 643 to 650 and 712 to 719.
  // Byte 651 between the blocks is the second pay method, checked on its own below.
  EXPECT_TRUE(at(583 + 60, std::string(7, ' ') + '\0'));  // a/pay refs
  EXPECT_TRUE(at(652 + 60, std::string(7, ' ') + '\0'));
  EXPECT_TRUE(at(651, " "));
  for (size_t offset : {1453, 1474, 1495, 1516, 2187}) EXPECT_EQ(d[offset], ' ') << offset;
  // Two adjoining fields of 20 blanks and a NUL, at 2644 and 2665: after tax items 6 and 7 of the
  // PayItems test.
  EXPECT_TRUE(at(2644, std::string(20, ' ') + '\0' + std::string(20, ' ') + '\0'));
  EXPECT_TRUE(at(2686, std::string(20, ' ') + '\0'));
  EXPECT_TRUE(at(2822 + 14 * 3, std::string(13, ' ') + '\0'));
  EXPECT_TRUE(at(2308 + 42 * 3, std::string(7, ' ') + '\0'));

  kv::Bytes b = d;
  EXPECT_EQ(kv::i16(b, 13), 3);
  EXPECT_EQ(kv::i16(b, 15), 3);
  // The four pension items are 32 bytes each from 283, so these values lie at 313, 345, 377 and
  // 409.
  for (size_t k = 0; k < 4; ++k) EXPECT_EQ(kv::i16(b, 283 + 32 * k + 30), 1) << k;
  EXPECT_EQ(d[425], 'A');
  EXPECT_EQ(d[582], 'C');
  EXPECT_EQ(kv::i32(b, 566), -1);
  EXPECT_EQ(kv::i16(b, 1303), -1);
  EXPECT_EQ(kv::i16(b, 1341), -1);
  EXPECT_EQ(kv::i16(b, 1375), 1);
  EXPECT_EQ(kv::i32(b, 1549), -1);
  EXPECT_EQ(kv::i16(b, 1579), -1);
  for (size_t k = 0; k < 4; ++k) EXPECT_EQ(kv::i32(b, 2308 + 42 * k + 32), -1) << k;
  // Pattern block: values 0 4 4 4 4 4 0 | 0 4 4 ..., high half first.
  EXPECT_EQ(d[1066], 0x04);
  // Two positions share a byte: position p is in byte 1066 + p / 2, even positions in the high
  // half. Positions 2 and 3 are both 4, giving 0x44, while positions 6 and 7, the end of one group
  // of seven and the start of the next, give the 0x00 at 1069.
  EXPECT_EQ(d[1067], 0x44);
  EXPECT_EQ(d[1068], 0x44);
  EXPECT_EQ(d[1069], 0x00);
  EXPECT_EQ(d[1070], 0x44);
  // The groups of seven end with position 461. Were they to go on, position 463 (463 mod 7 = 1)
  // would be 4 and this byte 0x04, so the zero pins where the pattern stops.
  EXPECT_EQ(d[1066 + 231], 0x00);  // positions 462 (462 mod 7 = 0) and 463
  EXPECT_EQ(d[1066 + 232], 0x00);
  EXPECT_EQ(d[1066 + 230], 0x40);  // positions 460 (4) and 461 (0)

  // Nothing else is set: outside the pattern block, the bytes other than zero
  // and blank are exactly those of the values above.
  size_t other = 0;
  // Counts bytes, not values. A small positive i16 such as 3 adds one, because its high byte is
  // zero, while -1 is all 0xFF and adds two as an i16 and four as an i32. The expected sum is 39,
  // so a new nonzero default needs a check of its own above and its bytes added to the sum.
  for (size_t k = 0; k < d.size(); ++k) {
    // The pattern block is the 233 bytes from 1066 to 1298, left out here because its bytes are
    // checked by sample above.
    bool pattern = k >= 1066 && k < 1299;
    if (d[k] != 0 && d[k] != ' ' && !pattern) ++other;
  }
  // Pay intervals 2, scheme flags 4, NI code and pay method 2, the i32 at 566
  // 4, SSP bands 2 + 2, SMP h/r weeks 1, attachment due 4, ntg item ID 2,
  // the 42-byte entries 16.
  EXPECT_EQ(other, 2u + 4 + 2 + 4 + 2 + 2 + 1 + 4 + 2 + 16);
}

// A change to either default must be made to the other as well, or this test fails.
TEST_F(EmployeeRecord, BuiltInDefaultAgreesWithTheDataFileWriter) {
  // The writer builds its default employee record on its own; both must
  // agree byte for byte.
  auto builtin = kv::defaultEmployeeRecord();
  std::vector<uint8_t> written = kvw::defaultEmployeeRecord();
  // The sizes must match before the loop, which indexes the built-in record by the length of the
  // written one.
  ASSERT_EQ(written.size(), builtin.size());
  for (size_t k = 0; k < written.size(); ++k) ASSERT_EQ(builtin[k], written[k]) << "offset " << k;
}

// The contents stay those of a good record, with zeros added where it grows, so the length alone
// decides. 2929 is the longest length accepted, and a wrong length gives ERR_BAD_RECORD_SIZE
// instead of a field number.
TEST_F(EmployeeRecord, LengthRange) {
  Record r = kvtest::goodEmployee();
  r.resize(2929);
  EXPECT_EQ(kv::checkEmployeeRecord(memo, r.span(), tax_year), std::nullopt);
  r.resize(2930);
  EXPECT_EQ(kv::checkEmployeeRecord(memo, r.span(), tax_year), kv::ERR_BAD_RECORD_SIZE);
  r.resize(2913);
  EXPECT_EQ(kv::checkEmployeeRecord(memo, r.span(), tax_year), kv::ERR_BAD_RECORD_SIZE);
}

// The numbers rise with the position of the fields, and the first bad field is the one reported:
// with address 5 broken at 157 and address 3 at 130, the result is 38, not 40. Some numbers cover
// two fields, as 30 does for the pay interval and the tax period.
TEST_F(EmployeeRecord, IdentityAndSettings) {
  // An 'x' at the last byte of a text field overwrites its closing NUL. The name, for example,
  // takes bytes 27 to 51 with the NUL at 52, so an 'x' there makes it too long.
  expectDamages({
      {"code", [](Record& r) { r.u8(6, 'x'); }, 28},
      {"delete flag 2", [](Record& r) { r.i16(11, 2); }, 29},
      {"pay interval 4", [](Record& r) { r.i16(13, 4); }, 30},
      {"tax period 57", [](Record& r) { r.i16(19, 57); }, 30},
      {"last run interval -1", [](Record& r) { r.i16(15, -1); }, 31},
      {"last run period 57", [](Record& r) { r.i16(17, 57); }, 31},
      {"cancel 2", [](Record& r) { r.i16(21, 2); }, std::nullopt},
      {"cancel 3", [](Record& r) { r.i16(21, 3); }, 32},
      {"archive position 2", [](Record& r) { r.i16(23, 2); }, 33},
      {"sub contractor -1", [](Record& r) { r.i16(25, -1); }, 34},
      {"name blank", [](Record& r) { r.text(27, 25, ""); }, 35},
      {"name 'A'", [](Record& r) { r.text(27, 25, "A"); }, std::nullopt},
      {"name too long", [](Record& r) { r.u8(52, 'x'); }, 35},
      {"address 1", [](Record& r) { r.u8(78, 'x'); }, 36},
      {"address 5", [](Record& r) { r.u8(157, 0); }, 40},
      {"address 3 before 5", [](Record& r) { r.u8(157, 0).u8(130, 'x'); }, 38},
      {"comment", [](Record& r) { r.u8(203, 'x'); }, 41},
      {"clock", [](Record& r) { r.u8(219, 'x'); }, 42},
      {"NI number", [](Record& r) { r.u8(233, 'x'); }, 43},
      {"male/female M", [](Record& r) { r.u8(234, 'M'); }, std::nullopt},
      {"male/female m", [](Record& r) { r.u8(234, 'm'); }, 44},
  });
}

// A blank at 235 switches the check off for the rest of the number. Otherwise bytes 235 to 241
// must be free of NULs, and byte 242 may be 0 or a character with or without its top bit: 0xB1
// passes, but 0x80, a top bit with no character under it, fails.
TEST_F(EmployeeRecord, PensionContractedOutNumber) {
  expectDamages({
      {"235 blank, rest anything", [](Record& r) { r.u8(235, ' ').u8(236, 0).u8(242, 0x80); }, std::nullopt},
      {"seven characters, prefix 0", [](Record& r) { r.raw(235, "1234567").u8(242, 0); }, std::nullopt},
      {"prefix 'A' with top bit", [](Record& r) { r.raw(235, "1234567").u8(242, 0x80 | '1'); }, std::nullopt},
      {"prefix 0x80", [](Record& r) { r.raw(235, "1234567").u8(242, 0x80); }, 45},
      {"NUL among the seven", [](Record& r) { r.raw(235, "123").u8(238, 0); }, 45},
  });
}

// A date is three 16-bit values, day, month and year, so the four dates lie six bytes apart from
// 243. The flags accept the low four bits: 15 passes and 16 fails. The amount at 273 is a 16-bit
// kind followed by a double, and either part can be at fault.
TEST_F(EmployeeRecord, Dates) {
  expectDamages({
      {"birth 12/5/75", [](Record& r) { r.date(243, 12, 5, 75); }, std::nullopt},
      {"birth 12/5/3075", [](Record& r) { r.date(243, 12, 5, 3075); }, std::nullopt},
      {"birth day 0 year 75", [](Record& r) { r.date(243, 0, 5, 75); }, 46},
      {"birth month 13", [](Record& r) { r.date(243, 1, 13, 1975); }, 46},
      {"start", [](Record& r) { r.date(249, 1, 1, 1899); }, 47},
      {"leave", [](Record& r) { r.date(255, 32, 1, 2000); }, 48},
      {"715", [](Record& r) { r.date(261, 1, 1, 2100); }, 49},
      {"flags 15", [](Record& r) { r.u16(267, 15); }, std::nullopt},
      {"flags 16", [](Record& r) { r.u16(267, 16); }, 50},
      {"type 256", [](Record& r) { r.u16(269, 256); }, 51},
      {"holiday 1", [](Record& r) { r.i16(271, 1); }, 52},
      {"HPA kind 4", [](Record& r) { r.money(273, 4, 0); }, 53},
      {"HPA 1e10", [](Record& r) { r.money(273, 0, 1e10); }, 53},
  });
}

TEST_F(EmployeeRecord, PensionItems) {
  // With 111 the fourth item is checked where it stands. In an early tax year it may be moved or
  // left unread, as the next test shows, and its row here would then mean something else.
  tax_year = 111;
  // An item holds amounts at +0 and +10 and its scheme code at +28. The four items share error 54,
  // so the number does not tell which one is bad.
  expectDamages({
      {"scheme 20", [](Record& r) { r.i16(283 + 28, 20); }, std::nullopt},
      {"scheme 8", [](Record& r) { r.i16(283 + 28, 8); }, std::nullopt},
      {"scheme 9", [](Record& r) { r.i16(283 + 32 + 28, 9); }, 54},
      {"scheme -1", [](Record& r) { r.i16(283 + 64 + 28, -1); }, 54},
      {"first amount kind 4", [](Record& r) { r.money(283, 4, 1.0); }, 54},
      {"second amount too big", [](Record& r) { r.money(283 + 10, 0, -1e10); }, 54},
      {"fourth item checked", [](Record& r) { r.i16(283 + 96 + 28, 9); }, 54},
  });
}

// In an early tax year, and at tax year 0, a fourth item with data moves into the first three
// slots if one is free and is otherwise ignored. The cases tell these outcomes apart by whether
// its bad scheme code is noticed.
TEST_F(EmployeeRecord, FourthPensionItemInEarlyTaxYears) {
  const size_t fourth = 283 + 96;
  // A fourth item with data and a bad scheme code.
  auto with_fourth = [&] {
    Record r = kvtest::goodEmployee();
    // Scheme code 9 is invalid, so 54 means the item was checked, in place or after a move, and
    // std::nullopt means it was not. The amount of 50.0 makes the item count as having data.
    r.money(fourth, 0, 50.0).i16(fourth + 28, 9);
    return r;
  };
  struct Case {
    const char* what;
    uint32_t tax_year;
    std::function<void(Record&)> apply;
    FieldError expected;
  };
  const Case cases[] = {
      {"late year: checked in place", 111, [](Record&) {}, 54},
      // The fourth item moves into slot 1, where it is checked.
      {"early year: moved to a free slot", 102, [](Record&) {}, 54},
      // Slots 1 to 3 hold data: the fourth item is not read at all.
      {"early year: no free slot", 102,
       [](Record& r) {
         // Slot 3 is taken through its second amount, at +10, so either amount is enough to fill a
         // slot.
         r.money(283, 0, 1.0).money(283 + 32, 0, 1.0).money(283 + 64 + 10, 0, 1.0);
       },
       std::nullopt},
      // A total pension pair makes a slot taken too.
      {"early year: slots taken by totals", 102,
       [](Record& r) { r.i32(1421, 1).i32(1421 + 8 + 4, 1).i32(1421 + 16, -1); }, std::nullopt},
      // A negative amount is not "greater than" the tolerance: the slot is free.
      {"early year: negative amount slot is free", 102,
       [](Record& r) { r.money(283, 0, -5.0).money(283 + 32, 0, 1.0).money(283 + 64, 0, 1.0); }, 54},
      // The item that was in a free slot is replaced and not checked.
      {"early year: replaced slot not checked", 102,
       [&](Record& r) {
         // Slot 1 has no data, so the good fourth item overwrites it along with its bad code.
         // Checking slot 1 before the move would give 54 here.
         r.i16(283 + 28, 9).i16(fourth + 28, 1);  // slot 1 free with a bad scheme; fourth is good
       },
       std::nullopt},
      // Scheme code 20 keeps the fourth item in place.
      {"early year: scheme 20 stays", 102, [&](Record& r) { r.i16(fourth + 28, 20).money(fourth + 10, 5, 0); }, 54},
      // Without data the fourth item stays in place and is checked.
      {"early year: no data stays", 102, [&](Record& r) { r.money(fourth, 0, 0.00004); }, 54},
      // Data only in its total pension pair counts as data.
      {"early year: total pair is data", 102,
       [&](Record& r) {
         // The total pairs are 8 bytes each from 1421, so this is the second half of the fourth
         // pair, at 1449. With its amount zeroed, the item has data only through this 7. If that
         // did not count, the item would stay in place and its code 9 would give 54.
         r.money(fourth, 0, 0.0).i32(1421 + 24 + 4, 7);
         r.money(283, 0, 1.0).money(283 + 32, 0, 1.0).money(283 + 64, 0, 1.0);
       },
       std::nullopt},
      {"tax year 0 applies the rule", 0,
       [](Record& r) {
         r.money(283, 0, 1.0).money(283 + 32, 0, 1.0).money(283 + 64, 0, 1.0);
       },
       std::nullopt},
  };
  for (const Case& c : cases) {
    tax_year = c.tax_year;
    Record r = with_fourth();
    // Applied after the fourth item is set up, so a case can overwrite its amounts or its scheme
    // code.
    c.apply(r);
    EXPECT_EQ(kv::checkEmployeeRecord(memo, r.span(), tax_year), c.expected) << c.what;
  }
}

// The rounding limit is 1000 upwards, while -5000 still passes, so the range is not symmetric.
TEST_F(EmployeeRecord, DirectorNiCodeRoundingAndP45) {
  expectDamages({
      {"director 2", [](Record& r) { r.i16(423, 2); }, 55},
      {"NI code a", [](Record& r) { r.u8(425, 'a'); }, 56},
      {"NI code H", [](Record& r) { r.u8(425, 'H'); }, 56},
      {"rounding 1000", [](Record& r) { r.i32(437, 1000); }, std::nullopt},
      {"rounding -5000", [](Record& r) { r.i32(437, -5000); }, std::nullopt},
      {"rounding 1001", [](Record& r) { r.i32(437, 1001); }, 57},
      {"P45 leave date", [](Record& r) { r.date(441, 1, 0, 1800); }, 58},
      {"P45 period 57", [](Record& r) { r.i16(449, 57); }, 59},
  });
}

TEST_F(EmployeeRecord, Sc60Entries) {
  // Six entries of 14 bytes start at 470, so the last is at 540: interval at +0, period at +2,
  // date at +4 and amount at +10. Damaging both the first and the last shows that the check covers
  // the ends of the table, with one number for both.
  const size_t last = 470 + 14 * 5;
  // Period and date go together: a period without a date fails, and so does a date without a
  // period. The largest amount accepted is 999999999.
  expectDamages({
      {"period 5, date 1/4/2010", [&](Record& r) { r.i16(last + 2, 5).date(last + 4, 1, 4, 2010); }, std::nullopt},
      {"period 5, empty date", [&](Record& r) { r.i16(last + 2, 5); }, 60},
      {"period 0, date 1/4/2010", [&](Record& r) { r.date(last + 4, 1, 4, 2010); }, 60},
      {"interval 4", [&](Record& r) { r.i16(470, 4); }, 60},
      {"bad date", [&](Record& r) { r.i16(470 + 2, 5).date(470 + 4, 1, 13, 2010); }, 60},
      {"amount 999999999", [&](Record& r) { r.i32(last + 10, 999999999); }, std::nullopt},
      {"amount 1000000000", [&](Record& r) { r.i32(last + 10, 1000000000); }, 60},
      {"SMP EWC date", [](Record& r) { r.date(576, 1, 1, 1899); }, 66},
  });
}

// Both banks have the same layout, from 583 and 652, and the errors of the second are six higher,
// 74 to 78 against 68 to 72. The a/pay ref is eight bytes that may be full, with no closing NUL: a
// NUL is accepted as the eighth byte but not earlier. Pay method 2 may be blank, pay method 1 may
// not.
TEST_F(EmployeeRecord, PayMethodsAndBanks) {
  expectDamages({
      {"pay method 1 Q", [](Record& r) { r.u8(582, 'Q'); }, std::nullopt},
      {"pay method 1 blank", [](Record& r) { r.u8(582, ' '); }, 67},
      {"pay method 1 X", [](Record& r) { r.u8(582, 'X'); }, 67},
      {"sort code 123456", [](Record& r) { r.text(583, 6, "123456"); }, std::nullopt},
      {"sort code 12 345", [](Record& r) { r.text(583, 6, "12 345"); }, 68},
      {"sort code 12345x", [](Record& r) { r.text(583, 6, "12345x"); }, 68},
      {"sort code short", [](Record& r) { r.u8(588, 0); }, 68},
      {"a/c no", [](Record& r) { r.u8(583 + 17, 'x'); }, 69},
      {"a/c name", [](Record& r) { r.u8(583 + 43, 'x'); }, 70},
      {"roll no", [](Record& r) { r.u8(583 + 59, 'x'); }, 71},
      {"a/pay ref eight characters", [](Record& r) { r.raw(583 + 60, "ABCDEFGH"); }, std::nullopt},
      {"a/pay ref eighth NUL", [](Record& r) { r.raw(583 + 60, "ABCDEFG").u8(583 + 67, 0); }, std::nullopt},
      {"a/pay ref NUL inside", [](Record& r) { r.u8(583 + 63, 0); }, 72},
      {"pay method 2 blank", [](Record& r) { r.u8(651, ' '); }, std::nullopt},
      {"pay method 2 B", [](Record& r) { r.u8(651, 'B'); }, std::nullopt},
      {"pay method 2 NUL", [](Record& r) { r.u8(651, 0); }, 73},
      {"bank 2 sort code", [](Record& r) { r.text(652, 6, "1-3456"); }, 74},
      {"bank 2 a/c no", [](Record& r) { r.u8(652 + 17, 'x'); }, 75},
      {"bank 2 a/c name", [](Record& r) { r.u8(652 + 43, 'x'); }, 76},
      {"bank 2 roll no", [](Record& r) { r.u8(652 + 59, 'x'); }, 77},
      {"bank 2 a/pay ref", [](Record& r) { r.u8(652 + 60, 0); }, 78},
      {"bank 2 amount", [](Record& r) { r.money(720, 9, 0); }, 79},
  });
}

// Items are 21 bytes each. Gross items run from 730 up to the after tax items at 961, whose first
// five end where the pattern block begins at 1066; items 6 and 7 are kept apart at 2644 and 2665.
// Gross items are checked first, so a record bad in both groups gives 80.
TEST_F(EmployeeRecord, PayItems) {
  expectDamages({
      {"gross item valid", [](Record& r) { r.text(730, 20, "Overtime @ 1.5 8"); }, std::nullopt},
      {"gross item too large", [](Record& r) { r.text(730 + 21 * 10, 20, "Pay @ 100 10000"); }, 80},
      {"gross item not a text", [](Record& r) { r.u8(730 + 20, 'x'); }, 80},
      {"after tax item 5", [](Record& r) { r.text(961 + 21 * 4, 20, "*0"); }, 81},
      {"after tax item 6", [](Record& r) { r.text(2644, 20, "*S 1.00"); }, 81},
      {"after tax item 7", [](Record& r) { r.text(2665, 20, "*100"); }, 81},
      // With byte 2644 NUL items 6 and 7 read as blanks, whatever follows.
      {"items 6 and 7 absent", [](Record& r) { r.u8(2644, 0).raw(2645, std::string(41, '\xFF')); }, std::nullopt},
      {"gross before after tax", [](Record& r) { r.text(961, 20, "*0").text(730, 20, "*0"); }, 80},
  });
}

}  // namespace
