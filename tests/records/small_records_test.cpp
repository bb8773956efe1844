// Validators of system, configuration, company, bank and payroll parameter
// records: good records pass, and each damage gives its field's code.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "record_builder.h"
#include "records/validators.h"

namespace {

using kv::FieldError;
using kvtest::Record;

// Stored as a plain number so it can stand in the same table column as the field codes;
// std::nullopt there means the record passes.
constexpr uint32_t BAD_SIZE = kv::ERR_BAD_RECORD_SIZE;

// One damage of a good record and the result it must give.
struct Damage {
  // Printed when the expectation fails, to tell the rows of one table apart.
  const char* what;
  // Edits the copy in place, so one row may chain several writes or change the length.
  std::function<void(Record&)> apply;
  // std::nullopt marks a change that must still pass, such as the last value inside a range. It
  // differs from code 0, which is an error.
  FieldError expected;
};

// Runs one table against one validator. The undamaged record is checked first, because a row
// proves nothing about its own field if the record was already refused.
void expectDamages(const Record& good, FieldError (*check)(kv::Bytes), const std::vector<Damage>& damages) {
  // A failed ASSERT leaves this helper, so the rows are skipped, but the calling test carries on
  // after the call.
  ASSERT_EQ(check(good.span()), std::nullopt);
  for (const Damage& d : damages) {
    // A fresh copy for each row keeps damages from adding up; a row that needs two faults makes
    // both itself.
    Record r = good;
    d.apply(r);
    EXPECT_EQ(check(r.span()), d.expected) << d.what;
  }
}

// ---- System records ------------------------------------------------------

Record systemOfLength(size_t length, uint8_t style) {
  // Each field below is written only if it fits completely in the length, so records cut at any
  // tested length can be built without writing past their end.
  Record r(length);
  // The text takes bytes 4 to 9 with its NUL at 10, and the style byte follows at 11. A record of
  // 11 bytes therefore gets neither.
  if (length > 11) r.text(4, 6, "").u8(11, style);
  if (length >= 13) r.u8(12, 'A');
  // The limit is the offset after the closing NUL: 13 + 30 characters + 1 = 44. The text at 59
  // gives 59 + 50 + 1 = 110 in the same way.
  if (length >= 44) r.text(13, 30, "");
  if (length >= 57) r.u8(56, 'P');
  if (length >= 110) r.text(59, 50, "");
  return r;
}

TEST(SystemRecord, LayoutChosenByLengthAndStyleByte) {
  // The payslip style rule of each layout tells which layout was chosen.
  struct Case {
    size_t length;
    // Byte 11 both selects the layout and is checked by it. At 60 bytes 'B' (0x42) is taken as
    // layout C, while 2 is taken as D.
    uint8_t style;
    FieldError expected;
  };
  // Neighbouring lengths with the same style show where a layout ends: 'Z' passes at 27 bytes and
  // gives 203 at 28, so layout B starts at 28.
  const Case cases[] = {
      {11, 'A', BAD_SIZE},
      {12, 'Z', std::nullopt},  // A: any upper-case letter
      {27, 'Z', std::nullopt},  // A up to 27
      {28, 'Z', 203},           // B: A to P only
      {28, 'P', std::nullopt},
      {29, 'B', BAD_SIZE},
      {56, 'B' | 0x80, BAD_SIZE},
      {57, 'B' | 0x80, std::nullopt},  // C: top bit allowed
      {60, 'B', std::nullopt},         // C: 'B' has bit 6 set
      {60, 2, std::nullopt},           // D
      {60, 16, 203},                   // D: at most 15
      {72, 'Q', 203},                  // C: A to P
      {73, 'A', BAD_SIZE},             // top bits set, C ends at 72
      {73, 15, std::nullopt},          // D up to 74
      {75, 15, BAD_SIZE},
      {117, 15, BAD_SIZE},
      {118, 15, std::nullopt},  // E
      {133, 15, std::nullopt},
      {134, 15, BAD_SIZE},
  };
  for (const Case& c : cases) {
    // The style is printed as a number, since a uint8_t would go to the stream as a character, and
    // 2 or 15 is not printable.
    EXPECT_EQ(kv::checkSystemRecord(systemOfLength(c.length, c.style).span()), c.expected)
        << "length " << c.length << " style " << int(c.style);
  }
}

TEST(SystemRecord, LayoutBIsNotCheckedBeyondItsFields) {
  // A 13-byte record delivered as 28 bytes is layout B: no import file name
  // is read, even when the bytes there are not a text.
  Record r = systemOfLength(28, 'C');
  // The 15 filler bytes run from 13 to 27, the end of the record, so no NUL is left where the
  // longer layouts keep the import file name.
  r.u8(12, 'C').raw(13, std::string(15, 'x'));
  EXPECT_EQ(kv::checkSystemRecord(r.span()), std::nullopt);
  // Byte 12 is still checked in layout B, which shows that the pass above did not come from
  // skipping the whole record.
  r.u8(12, 'D');
  EXPECT_EQ(kv::checkSystemRecord(r.span()), 205u);
}

TEST(SystemRecord, FieldsOfTheLongestLayout) {
  // Numeric rows sit at the edge of their range: serial 999999 passes and 1000000 fails, while a
  // negative serial is accepted. The last row has two faults and expects 204, not 202, so the
  // serial is checked before the bureau number although its code is higher.
  expectDamages(kvtest::goodSystemE(), kv::checkSystemRecord,
                {
                    {"serial -5", [](Record& r) { r.i32(0, -5); }, std::nullopt},
                    {"serial 999999", [](Record& r) { r.i32(0, 999999); }, std::nullopt},
                    {"serial 1000000", [](Record& r) { r.i32(0, 1000000); }, 204},
                    {"bureau number short", [](Record& r) { r.u8(9, 0); }, 202},
                    {"style 16", [](Record& r) { r.u8(11, 16); }, 203},
                    {"link type D", [](Record& r) { r.u8(12, 'D'); }, 205},
                    {"import name", [](Record& r) { r.u8(43, 'x'); }, 206},
                    {"import layout 700", [](Record& r) { r.i16(48, 700); }, 207},
                    {"import layout -1", [](Record& r) { r.i16(48, -1); }, 207},
                    {"printer type 4", [](Record& r) { r.i16(54, 4); }, 208},
                    {"orientation", [](Record& r) { r.u8(56, 'X'); }, 209},
                    {"bureau name", [](Record& r) { r.u8(60, 0); }, 210},
                    {"serial before bureau", [](Record& r) { r.i32(0, 1000000).u8(9, 0); }, 204},
                });
}

TEST(SystemRecord, LayoutAWithNegativeSerial) {
  // Twelve bytes are the shortest accepted record and end with the style byte. The serial rule
  // must hold here as it does in the longest layout.
  Record r = systemOfLength(12, 'K');
  r.i32(0, -5);
  EXPECT_EQ(kv::checkSystemRecord(r.span()), std::nullopt);
  r.i32(0, 1000000);
  EXPECT_EQ(kv::checkSystemRecord(r.span()), 204u);
}

// ---- Configuration records -------------------------------------------------

TEST(ConfigRecord, OtherLayoutsAreNotChecked) {
  // The rows take both ends of each accepted range, 256 to 271, 512 to 527 and 555 to 570, with
  // the lengths just outside them. 355 is accepted alone.
  struct Case {
    size_t length;
    FieldError expected;
  };
  // Records full of 0xFF: only the lengths of other layouts pass.
  const Case cases[] = {
      {255, BAD_SIZE},    {256, std::nullopt}, {271, std::nullopt}, {272, BAD_SIZE},
      {354, BAD_SIZE},    {355, std::nullopt}, {356, BAD_SIZE},     {511, BAD_SIZE},
      {512, std::nullopt}, {527, std::nullopt}, {528, BAD_SIZE},    {554, BAD_SIZE},
      {555, 19},          {570, 19},            {571, BAD_SIZE},
  };
  for (const Case& c : cases) {
    Record r(c.length);
    // In the layout whose fields are checked, 0xFF already fails in byte 0 and gives 19. A pass at
    // 256, 355 or 512 therefore means that the fields were not looked at.
    std::fill(r.bytes.begin(), r.bytes.end(), 0xFF);
    EXPECT_EQ(kv::checkConfigRecord(r.span()), c.expected) << c.length;
  }
}

TEST(ConfigRecord, Fields) {
  // Three blocks of 140 bytes with the same inner offsets start at 135, 275 and 415, and a fault
  // gives the same code in whichever block it lies. In the last row the line spacing of the second
  // block (191) is reported ahead of the left margin of the third (192), so the blocks are checked
  // in order.
  expectDamages(kvtest::goodConfig(), kv::checkConfigRecord,
                {
                    {"BACS drive C", [](Record& r) { r.u8(0, 'C'); }, 19},
                    {"year end drive letter", [](Record& r) { r.u8(1, 'Z'); }, std::nullopt},
                    {"year end drive lower case", [](Record& r) { r.u8(1, 'c'); }, 20},
                    {"maintenance drive *", [](Record& r) { r.u8(2, '*'); }, 21},
                    {"data path", [](Record& r) { r.u8(33, 'x'); }, 22},
                    {"spool path", [](Record& r) { r.u8(34, 0); }, 23},
                    {"BACS link", [](Record& r) { r.u8(95, 'x'); }, 24},
                    {"nominal link", [](Record& r) { r.u8(126, 'x'); }, 25},
                    {"last date empty", [](Record& r) { r.date(127, 0, 0, 0); }, std::nullopt},
                    {"last date month 13", [](Record& r) { r.date(127, 1, 13, 2010); }, 26},
                    {"last date year 1899", [](Record& r) { r.date(127, 1, 1, 1899); }, 26},
                    {"last company 0", [](Record& r) { r.i16(133, 0); }, 27},
                    {"last company 1000", [](Record& r) { r.i16(133, 1000); }, 27},
                    {"last company 999", [](Record& r) { r.i16(133, 999); }, std::nullopt},
                    {"location", [](Record& r) { r.u8(135 + 30, 'x'); }, 185},
                    {"page stop 2", [](Record& r) { r.u16(135 + 50, 2); }, 187},
                    {"line feeds 2", [](Record& r) { r.u16(135 + 52, 2); }, 188},
                    {"form feed 2", [](Record& r) { r.u16(135 + 54, 2); }, 189},
                    {"lines per page 0", [](Record& r) { r.i16(135 + 56, 0); }, 190},
                    {"lines per page 1000", [](Record& r) { r.i16(135 + 56, 1000); }, 190},
                    {"line spacing 2", [](Record& r) { r.u16(135 + 58, 2); }, 191},
                    {"left margin 1", [](Record& r) { r.u16(135 + 60, 1); }, 192},
                    {"third block", [](Record& r) { r.u16(415 + 60, 1); }, 192},
                    {"second block before third", [](Record& r) { r.u16(415 + 60, 1).u16(275 + 58, 0); }, 191},
                });
}

TEST(ConfigRecord, InitialiseStringOfNineteenCharacters) {
  // The text starts at 306 and page stop at 325, which leaves 19 bytes. Nineteen characters fill
  // them all, and the closing NUL has to come from the low byte of page stop.
  const size_t init = 275 + 31, page_stop = 275 + 50;
  Record r = kvtest::goodConfig();
  // Page stop 0 supplies that NUL and is itself a valid value, so both fields pass.
  r.raw(init, std::string(19, 'E')).u16(page_stop, 0);
  EXPECT_EQ(kv::checkConfigRecord(r.span()), std::nullopt);
  r.u16(page_stop, 1);  // the text runs on into page stop
  EXPECT_EQ(kv::checkConfigRecord(r.span()), 186u);
  // Stored low byte first, 0x0100 is 00 01. The text now ends in time and 186 is no longer given,
  // but the value 256 is refused as a page stop.
  r.u16(page_stop, 0x0100);  // NUL in its low byte, page stop 256
  EXPECT_EQ(kv::checkConfigRecord(r.span()), 187u);
  // The twentieth character lands on byte 325 and the NUL on 326. The text does end, but one
  // character too late, so 186 comes back.
  r.raw(init, std::string(20, 'E')).u8(page_stop + 1, 0);  // twenty characters, page stop 'E'
  // Makes sure that the write really ran over into page stop; otherwise the next check would test
  // a different case.
  ASSERT_EQ(r.bytes[page_stop], 'E');
  EXPECT_EQ(kv::checkConfigRecord(r.span()), 186u);
}

// ---- Company records -------------------------------------------------------

TEST(CompanyRecord, Fields) {
  // The report IDs are 300 two-byte numbers from 331, ending at 331 + 600 = 931, so 930 bytes cut
  // the last one. Rows at index 0, 150 and 299 show that the whole array is checked. The
  // 35-character text runs across bytes 220 and 238, which the two autopay rows damage, and is
  // accepted as an alternative. For a width given as a letter only the low byte counts: 0xFF41 is
  // 'A'.
  expectDamages(kvtest::goodCompany(), kv::checkCompanyRecord,
                {
                    {"length 930", [](Record& r) { r.resize(930); }, BAD_SIZE},
                    {"length 946", [](Record& r) { r.resize(946); }, std::nullopt},
                    {"length 947", [](Record& r) { r.resize(947); }, BAD_SIZE},
                    {"name", [](Record& r) { r.u8(35, 'x'); }, 168},
                    {"address 1", [](Record& r) { r.u8(36, 0); }, 169},
                    {"address 2", [](Record& r) { r.u8(102, 'x'); }, 170},
                    {"address 3", [](Record& r) { r.u8(133, 'x'); }, 171},
                    {"address 4", [](Record& r) { r.u8(164, 'x'); }, 172},
                    {"address 5", [](Record& r) { r.u8(174, 'x'); }, 173},
                    {"phone", [](Record& r) { r.u8(193, 'x'); }, 174},
                    {"fax", [](Record& r) { r.u8(212, 'x'); }, 175},
                    {"autopay 1", [](Record& r) { r.u8(220, 0); }, 183},
                    {"autopay 2", [](Record& r) { r.u8(238, 'x'); }, 184},
                    {"one 35-character text", [](Record& r) { r.text(213, 35, "Payroll group"); }, std::nullopt},
                    {"width 132", [](Record& r) { r.u16(249, 132); }, std::nullopt},
                    {"width 32", [](Record& r) { r.u16(249, 32); }, std::nullopt},
                    {"width letter A, any high byte", [](Record& r) { r.u16(249, 0xFF41); }, std::nullopt},
                    {"width 100", [](Record& r) { r.u16(249, 100); }, 177},
                    {"width lower-case letter", [](Record& r) { r.u16(249, 'a'); }, 177},
                    {"password 4", [](Record& r) { r.u8(278 + 8, 'x'); }, 178},
                    {"sort code", [](Record& r) { r.u8(293, 'x'); }, 179},
                    {"account number", [](Record& r) { r.u8(300, 0); }, 180},
                    {"account name", [](Record& r) { r.u8(330, 'x'); }, 181},
                    {"first report ID 0", [](Record& r) { r.i16(331, 0); }, 182},
                    {"last report ID 0", [](Record& r) { r.i16(331 + 2 * 299, 0); }, 182},
                    {"report ID 1000", [](Record& r) { r.i16(331 + 2 * 150, 1000); }, 182},
                    {"report ID 999", [](Record& r) { r.i16(331 + 2 * 150, 999); }, std::nullopt},
                });
}

// ---- Bank records ------------------------------------------------------------

TEST(BankRecord, Fields) {
  // The sort code is built with an explicit length of 6, because the one-argument string
  // constructor would stop at the NUL and leave the sixth byte unchanged. That row also damages
  // the bank name, so the result shows which field is checked first.
  expectDamages(kvtest::goodBank(), kv::checkBankRecord,
                {
                    {"length 73", [](Record& r) { r.resize(73); }, BAD_SIZE},
                    {"length 89", [](Record& r) { r.resize(89); }, std::nullopt},
                    {"length 90", [](Record& r) { r.resize(90); }, BAD_SIZE},
                    // Code 0 is an error in its own right; the name is not looked at then.
                    {"sort code 5 characters", [](Record& r) { r.raw(0, std::string("12345\0", 6)).u8(37, 'x'); }, 0},
                    {"bank name", [](Record& r) { r.u8(37, 'x'); }, 1},
                    {"branch name", [](Record& r) { r.u8(50, 0); }, 2},
                });
}

// ---- Payroll parameters --------------------------------------------------------

TEST(PayrollParameters, EmployeeIdBaseOffset) {
  Record r(4);
  // The highest accepted value; 0xF1000000 below is the next one and the first refused.
  r.u32(0, 0xF0FFFFFF);
  EXPECT_EQ(kv::checkPayrollParameters(r.span()), std::nullopt);
  r.u32(0, 0xF1000000);
  EXPECT_EQ(kv::checkPayrollParameters(r.span()), 211u);
  r.resize(100);  // the length is not checked
  EXPECT_EQ(kv::checkPayrollParameters(r.span()), 211u);
  // A record shorter than the field reads its missing bytes as zero.
  Record short_record(3);
  // The missing byte is the highest of the little-endian number, so this reads as 0x00FFFFFF, far
  // below the limit.
  short_record.raw(0, "\xFF\xFF\xFF");
  EXPECT_EQ(kv::checkPayrollParameters(short_record.span()), std::nullopt);
  // With no bytes at all the value reads as 0 and passes.
  EXPECT_EQ(kv::checkPayrollParameters({}), std::nullopt);
}

}  // namespace
