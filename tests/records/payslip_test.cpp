// Payslip headings and payroll details records, and the built-in default
// payslip headings record.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "record_builder.h"
#include "tools/writer/payroll_writer.h"
#include "records/validators.h"

namespace {

using kv::FieldError;
using kvtest::Record;

// A row of the tables below: `apply` edits a copy of a good record in place, and `expected` is
// what the check must then return. std::nullopt marks a change that is still accepted, so a table
// can hold a limit and the value just past it, such as deduct SSP 31 and 32.
struct Damage {
  const char* what;
  std::function<void(Record&)> apply;
  FieldError expected;
};

Record defaultHeadings() { return Record(kv::defaultPayslipHeadingsRecord()); }

// An item is 32 bytes: a two-byte type, a heading of 20 characters and a NUL at +2, and a code of
// 8 characters and a NUL at +23. Item 1 starts at 84, right after the six nine-byte nominal codes
// from offset 30. Item 104 starts at 84 + 32 * 103 = 3380 and so ends at 3412, the length of the
// record. Numbers start at 1; with 0 the subtraction would wrap around.
constexpr size_t item(size_t number) { return 84 + 32 * (number - 1); }  // items 1 to 104

TEST(PayslipHeadings, BuiltInDefault) {
  Record r = defaultHeadings();
  // The reads below use fixed offsets up to the last item, so a wrong length has to end the test
  // here.
  ASSERT_EQ(r.size(), 3412u);
  EXPECT_EQ(kv::checkPayslipHeadings(r.span()), std::nullopt);

  kv::Bytes b = r.span();
  EXPECT_EQ(kv::u16(b, 10), 1);
  EXPECT_EQ(kv::u16(b, 20), 1);
  // The sixth nominal code, bytes 75 to 83. Its ninth byte is the NUL, so the text read is eight
  // blanks.
  EXPECT_EQ(std::string(kv::fieldText(kv::fieldAt(b, 30 + 9 * 5, 9))), "        ");
  EXPECT_EQ(std::string(kv::fieldText(kv::fieldAt(b, item(1) + 2, 21))), std::string(20, ' '));
  EXPECT_EQ(std::string(kv::fieldText(kv::fieldAt(b, item(99) + 23, 9))), std::string(8, ' '));
  struct Named {
    size_t number;
    uint16_t type;
    const char* heading;
  };
  const Named named[] = {{100, 15, "Misc Gross          "},
                         {101, 0, "Misc Net            "},
                         {102, 7, "HP Accrual          "},
                         {103, 15, "SSP                 "},
                         {104, 15, "SMP                 "}};
  for (const Named& n : named) {
    EXPECT_EQ(kv::u16(b, item(n.number)), n.type) << n.number;
    EXPECT_EQ(std::string(kv::fieldText(kv::fieldAt(b, item(n.number) + 2, 21))), n.heading);
    EXPECT_EQ(std::string(kv::fieldText(kv::fieldAt(b, item(n.number) + 23, 9))), std::string(8, ' '));
  }
  // The last byte of item 83: 2708 + 31 = 2739. Zero means that nominal codes 7 and 8 are absent,
  // and it also ends that item's own code.
  EXPECT_EQ(b[2739], 0);
  // Every other number of the settings is zero.
  for (size_t offset = 0; offset < 30; ++offset) {
    // Both settings are 1, stored low byte first, so just their low bytes are skipped; bytes 11
    // and 21 still have to be zero.
    if (offset == 10 || offset == 20) continue;
    EXPECT_EQ(b[offset], 0) << offset;
  }
}

// The writer puts its own copy of this default into data files, and the checker compares default
// records with the built-in one. A single differing byte would make a good file look damaged.
TEST(PayslipHeadings, BuiltInDefaultAgreesWithTheDataFileWriter) {
  auto builtin = kv::defaultPayslipHeadingsRecord();
  std::vector<uint8_t> written = kvw::defaultPayslipHeadings();
  ASSERT_EQ(written.size(), builtin.size());
  for (size_t k = 0; k < written.size(); ++k) ASSERT_EQ(builtin[k], written[k]) << "offset " << k;
}

TEST(PayslipHeadings, Settings) {
  const Record good = defaultHeadings();
  // Lengths from 3412 to 3427 pass, and one byte less or more is refused. The settings report
  // errors 3 to 17 in the order of their offsets. The nominal code case overwrites byte 30 + 45 +
  // 8 = 83, the NUL of the sixth code, so that text no longer ends inside its field.
  const std::vector<Damage> damages = {
      {"length 3411", [](Record& r) { r.resize(3411); }, kv::ERR_BAD_RECORD_SIZE},
      {"length 3427", [](Record& r) { r.resize(3427); }, std::nullopt},
      {"length 3428", [](Record& r) { r.resize(3428); }, kv::ERR_BAD_RECORD_SIZE},
      {"pay interval 4", [](Record& r) { r.i16(0, 4); }, 3},
      {"run period 57", [](Record& r) { r.i16(2, 57); }, 4},
      {"run period 56", [](Record& r) { r.i16(2, 56); }, std::nullopt},
      {"cancel flag 3", [](Record& r) { r.i16(4, 3); }, 5},
      {"in archive 2", [](Record& r) { r.i16(6, 2); }, 6},
      {"multiply ATI's -1", [](Record& r) { r.i16(8, -1); }, 7},
      {"deduct SSP 31", [](Record& r) { r.u16(10, 31); }, std::nullopt},
      {"deduct SSP 32", [](Record& r) { r.u16(10, 32); }, 8},
      {"spare 1", [](Record& r) { r.i16(12, 1); }, 9},
      {"rounding -1000", [](Record& r) { r.i32(14, -1000); }, std::nullopt},
      {"rounding 1000", [](Record& r) { r.i32(14, 1000); }, std::nullopt},
      {"rounding -1001", [](Record& r) { r.i32(14, -1001); }, 10},
      {"rounding 1001", [](Record& r) { r.i32(14, 1001); }, 10},
      {"include 50's 2", [](Record& r) { r.i16(18, 2); }, 11},
      {"include 20's 2", [](Record& r) { r.i16(20, 2); }, 12},
      {"minimum 20's 10", [](Record& r) { r.i16(22, 10); }, 13},
      {"minimum 10's -1", [](Record& r) { r.i16(24, -1); }, 14},
      {"minimum 5's 10", [](Record& r) { r.i16(26, 10); }, 15},
      {"minimum 1's 9", [](Record& r) { r.i16(28, 9); }, std::nullopt},
      {"minimum 1's 10", [](Record& r) { r.i16(28, 10); }, 16},
      {"nominal code 6", [](Record& r) { r.u8(30 + 9 * 5 + 8, 'x'); }, 17},
  };
  ASSERT_EQ(kv::checkPayslipHeadings(good.span()), std::nullopt);
  for (const Damage& d : damages) {
    // A fresh copy for each row keeps one damage from hiding or causing the error of the next.
    Record r = good;
    d.apply(r);
    EXPECT_EQ(kv::checkPayslipHeadings(r.span()), d.expected) << d.what;
  }
}

TEST(PayslipHeadings, Items) {
  const Record good = defaultHeadings();
  // Whatever is wrong inside an item, the error is 18. Offset +22 is the NUL of the heading and
  // +31 that of the code. Items 50 and 99 lie on either side of 83 to 98, whose last bytes may
  // hold nominal codes 7 and 8, so a character there is always an error.
  const std::vector<Damage> damages = {
      {"type 15", [](Record& r) { r.u16(item(1), 15); }, std::nullopt},
      {"type 16", [](Record& r) { r.u16(item(1), 16); }, 18},
      {"heading with rate", [](Record& r) { r.text(item(5) + 2, 20, "Overtime @ 1.5 8"); }, std::nullopt},
      {"heading too large", [](Record& r) { r.text(item(104) + 2, 20, "Pay @ 100 10000"); }, 18},
      {"heading not a text", [](Record& r) { r.u8(item(50) + 22, 'x'); }, 18},
      {"code not a text", [](Record& r) { r.u8(item(50) + 31, 'x'); }, 18},
      {"code of item 99 not a text", [](Record& r) { r.u8(item(99) + 31, 'x'); }, 18},
  };
  for (const Damage& d : damages) {
    Record r = good;
    d.apply(r);
    EXPECT_EQ(kv::checkPayslipHeadings(r.span()), d.expected) << d.what;
  }
}

// Writes sixteen characters into the last byte of items 83 to 98.
void putNominalCodes78(Record& r, std::string_view chars) {
  // The bytes are 32 apart, from 2739 to 2739 + 15 * 32 = 3219. `chars` must hold at least sixteen
  // characters, as the index is not checked.
  for (size_t k = 0; k < 16; ++k) r.u8(item(83 + k) + 31, uint8_t(chars[k]));
}

TEST(PayslipHeadings, NominalCodesSevenAndEight) {
  Record r = defaultHeadings();
  // A first byte other than NUL switches the check to codes 7 and 8, here XABCDEFG and HIJKLMNO.
  // Items 83 to 98 then have no NUL of their own at the end and must still pass.
  putNominalCodes78(r, "XABCDEFGHIJKLMNO");
  EXPECT_EQ(r.bytes[2739], 'X');
  EXPECT_EQ(r.bytes[3219], 'O');
  EXPECT_EQ(kv::checkPayslipHeadings(r.span()), std::nullopt);

  // Any NUL among the other fifteen bytes makes a code too short.
  for (size_t k = 1; k < 16; ++k) {
    Record damaged = r;
    damaged.u8(item(83 + k) + 31, 0);
    EXPECT_EQ(kv::checkPayslipHeadings(damaged.span()), 17u) << k;
  }
  // The codes of items 83 to 98 end at their last byte again; their other
  // characters still have to be there.
  Record short_code = r;
  // Offset +25 is the third character of the item's code, which starts at +23. This is an item
  // error, 18, and not the 17 of a nominal code.
  short_code.u8(item(90) + 25, 0);
  EXPECT_EQ(kv::checkPayslipHeadings(short_code.span()), 18u);
  // Without nominal codes 7 and 8, a character there makes an item code too long.
  Record absent = r;
  // Item 83 now ends in a NUL again, but item 84 still has the A in its last byte.
  absent.u8(2739, 0);
  EXPECT_EQ(kv::checkPayslipHeadings(absent.span()), 18u);
}

TEST(PayrollDetails, Fields) {
  const Record good = kvtest::goodPayrollDetails();
  // Two ranges of lengths pass, 4131 to 4146 and 4393 to 4408. Most text cases overwrite the
  // closing NUL; the tax district number instead gets a NUL as its third character, which makes it
  // too short. The headings start at 719 and report the same errors as a record of their own.
  // Where two fields are wrong, the earlier check decides: a bad certificate number gives 200
  // although week 53 alone would give 201.
  const std::vector<Damage> damages = {
      {"length 4130", [](Record& r) { r.resize(4130); }, kv::ERR_BAD_RECORD_SIZE},
      {"length 4146", [](Record& r) { r.resize(4146); }, std::nullopt},
      {"length 4147", [](Record& r) { r.resize(4147); }, kv::ERR_BAD_RECORD_SIZE},
      {"length 4392", [](Record& r) { r.resize(4392); }, kv::ERR_BAD_RECORD_SIZE},
      {"length 4408", [](Record& r) { r.resize(4408); }, std::nullopt},
      {"length 4409", [](Record& r) { r.resize(4409); }, kv::ERR_BAD_RECORD_SIZE},
      {"BACS user number", [](Record& r) { r.u8(608, 'x'); }, 193},
      {"permit number", [](Record& r) { r.u8(631, 'x'); }, 194},
      {"accounts office reference", [](Record& r) { r.u8(648, 'x'); }, 195},
      {"tax district number", [](Record& r) { r.u8(651, 0); }, 196},
      {"employer reference not checked", [](Record& r) { r.u8(660, 'x').u8(653, 0); }, std::nullopt},
      {"tax district name", [](Record& r) { r.u8(701, 'x'); }, 198},
      {"employer code", [](Record& r) { r.u8(708, 'x'); }, 199},
      {"cont. out cert. number", [](Record& r) { r.u8(718, 'x'); }, 200},
      {"texts before first weeks", [](Record& r) { r.u8(718, 'x').i16(172, 53); }, 200},
      {"embedded nominal code", [](Record& r) { r.u8(719 + 30 + 8, 'x'); }, 17},
      {"embedded pay interval", [](Record& r) { r.i16(719, 9); }, 3},
      {"embedded item", [](Record& r) { r.u16(719 + item(104), 16); }, 18},
  };
  ASSERT_EQ(kv::checkPayrollDetails(good.span()), std::nullopt);
  for (const Damage& d : damages) {
    Record r = good;
    d.apply(r);
    EXPECT_EQ(kv::checkPayrollDetails(r.span()), d.expected) << d.what;
  }
}

TEST(PayrollDetails, FirstWeekInTaxMonth) {
  struct Case {
    std::vector<int16_t> weeks;
    FieldError expected;
  };
  // The thirteen weeks must rise strictly and the last must be 54. Ending in 48, 53 fails although
  // it rises, and 54, 54 fails although it ends in 54, while 53, 54 passes. A first week of -3
  // passes, so the check sets no lower limit of zero or one.
  const Case cases[] = {
      {{1, 5, 9, 14, 18, 22, 27, 31, 36, 40, 44, 48, 54}, std::nullopt},
      {{1, 5, 9, 14, 18, 22, 27, 31, 36, 40, 44, 48, 53}, 201},
      {{1, 5, 9, 14, 18, 18, 27, 31, 36, 40, 44, 48, 54}, 201},   // equal neighbours
      {{1, 5, 9, 14, 18, 22, 27, 31, 36, 40, 44, 55, 54}, 201},   // above 54
      {{-3, 5, 9, 14, 18, 22, 27, 31, 36, 40, 44, 48, 54}, std::nullopt},
      {{1, 5, 9, 14, 18, 22, 27, 31, 36, 40, 44, 54, 54}, 201},
      {{1, 5, 9, 14, 18, 22, 27, 31, 36, 40, 44, 53, 54}, std::nullopt},
  };
  for (const Case& c : cases) {
    Record r = kvtest::goodPayrollDetails();
    for (size_t k = 0; k < 13; ++k) r.i16(148 + 2 * k, c.weeks[k]);
    EXPECT_EQ(kv::checkPayrollDetails(r.span()), c.expected) << c.weeks[0] << " " << c.weeks[11] << " "
                                                             << c.weeks[12];
  }
}

TEST(PayrollDetails, LongerLayoutTailIsNotRead) {
  Record r = kvtest::goodPayrollDetails();
  r.resize(4393);
  // The resize leaves zeros, which could pass a check by chance. With 0xFF in the 262 bytes from
  // 4131 on, a check that did read them would be likely to fail.
  std::fill(r.bytes.begin() + 4131, r.bytes.end(), 0xFF);
  EXPECT_EQ(kv::checkPayrollDetails(r.span()), std::nullopt);
}

}  // namespace
