// The field checks that the record validators share, and the text tables.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "records/validators.h"

namespace {

using kv::Bytes;

// Copies exactly the bytes of the view and adds no NUL. A test that needs one must pass a
// std::string of explicit length, since a plain literal would end at its first NUL.
std::vector<uint8_t> bytesOf(std::string_view s) { return {s.begin(), s.end()}; }

// The NUL must be at index n and nowhere before it. "ABC" followed by NULs fails for n = 6
// although index 6 is NUL, because the text ends at 3.
TEST(FixedText, ExactWidthWithNul) {
  struct Case {
    std::string field;
    // The width without the NUL, so a valid field has at least n + 1 bytes.
    size_t n;
    bool valid;
  };
  const Case cases[] = {
      {std::string("ABC\0\0\0\0", 7), 6, false},     // too short
      {std::string("      \0", 7), 6, true},        // blank-padded empty text
      {std::string("ABCDEF\0", 7), 6, true},
      {std::string("ABCDEFG", 7), 6, false},        // no NUL at position n
      {std::string("ABCDEF", 6), 6, false},         // field ends before the NUL
      {std::string("\0", 1), 0, true},
  };
  for (const Case& c : cases) {
    auto bytes = bytesOf(c.field);
    EXPECT_EQ(kv::isFixedText(bytes, c.n), c.valid) << c.field.size() << " n=" << c.n;
  }
}

// Here the text may be shorter than n. For n = 19 a NUL at index 19 is the last one accepted, and
// index 20 is too late. An empty field fails because it has no NUL at all.
TEST(ShortText, NulWithinFirstNPlusOneBytes) {
  auto nul_at_19 = bytesOf(std::string(19, 'x') + std::string(1, '\0'));
  auto nul_at_20 = bytesOf(std::string(20, 'x') + std::string(1, '\0'));
  EXPECT_TRUE(kv::isShortText(nul_at_19, 19));
  EXPECT_FALSE(kv::isShortText(nul_at_20, 19));
  EXPECT_TRUE(kv::isShortText(bytesOf(std::string(1, '\0')), 19));
  EXPECT_FALSE(kv::isShortText(Bytes(), 19));
}

// A caller that needs digits to be present must check the length itself. A blank isn't a digit, so
// "12 345" fails even though its other characters are digits.
TEST(BlankAndDigitText, EmptyCountsAsBoth) {
  EXPECT_TRUE(kv::isBlankText(""));
  EXPECT_TRUE(kv::isBlankText("      "));
  EXPECT_FALSE(kv::isBlankText("  a   "));
  EXPECT_TRUE(kv::isDigitText(""));
  EXPECT_TRUE(kv::isDigitText("123456"));
  EXPECT_FALSE(kv::isDigitText("12 345"));
}

// Day, month and year are tested separately, so 31/2/2000 passes. Years run from 1900 to 2099, and
// 0/0/0 passes as the empty date although its year is outside that range. A day of 0 is also
// accepted with a real month and year.
TEST(Dates, RangesWithoutCalendarRules) {
  struct Case {
    uint16_t d, m, y;
    bool valid;
  };
  const Case cases[] = {
      {0, 0, 0, true},     {31, 2, 2000, true}, {0, 5, 1999, true},  {1, 13, 2000, false},
      {32, 1, 2000, false}, {1, 1, 1899, false}, {31, 12, 2099, true}, {1, 1, 2100, false},
      {1, 1, 1900, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(kv::isValidDate(c.d, c.m, c.y), c.valid) << c.d << "/" << c.m << "/" << c.y;
  }
}

// Both ranges include their ends: 0 to 3 for the interval and 0 to 56 for the period. Negative
// values must be refused too, as the record fields are signed.
TEST(PayPeriods, IntervalAndPeriodRanges) {
  EXPECT_TRUE(kv::isValidPayPeriod(3, 56));
  EXPECT_TRUE(kv::isValidPayPeriod(0, 0));
  EXPECT_FALSE(kv::isValidPayPeriod(4, 1));
  EXPECT_FALSE(kv::isValidPayPeriod(-1, 1));
  EXPECT_FALSE(kv::isValidPayPeriod(0, 57));
  EXPECT_FALSE(kv::isValidPayPeriod(0, -1));
}

// The kind runs from 0 to 3 and the value must stay below 1e10 in magnitude. NaN needs its own
// case: every ordered comparison with it is false, so a check that only asks whether the value is
// too large would let it through.
TEST(MoneyItems, KindAndValueLimits) {
  EXPECT_TRUE(kv::isValidMoneyItem(3, 9999999999.99));
  EXPECT_TRUE(kv::isValidMoneyItem(0, -9999999999.99));
  EXPECT_FALSE(kv::isValidMoneyItem(4, 0.0));
  EXPECT_FALSE(kv::isValidMoneyItem(0, 10000000000.0));
  EXPECT_FALSE(kv::isValidMoneyItem(0, -10000000000.0));
  EXPECT_FALSE(kv::isValidMoneyItem(0, std::numeric_limits<double>::quiet_NaN()));
  EXPECT_FALSE(kv::isValidMoneyItem(0, std::numeric_limits<double>::infinity()));
}

TEST(NiCategoryLetters, UpperCaseSetOnly) {
  std::string valid;
  // The counter is an int because a uint8_t would wrap from 255 to 0 and the loop would never end.
  // Accepted letters are collected in ascending order, so one comparison finds both missing and
  // extra ones.
  for (int c = 0; c < 256; ++c) {
    if (kv::isNiCategoryLetter(uint8_t(c))) valid += char(c);
  }
  EXPECT_EQ(valid, "ABCDEFGJLSXYZ");
}

// With an '@' the amount is rate times quantity: 100 times 9999.99 is 999,999.00 and passes, while
// 100 times 10000 reaches a million and fails. Without one, a closing number is the amount, and
// anything that isn't a proper number stays description. After '*' the code is a letter in either
// case or a number from 1 to 99. *A and *S items need an amount of 0, but *H takes one: "*h 500"
// passes.
TEST(PayItemText, Examples) {
  struct Case {
    const char* text;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"                    ", true},
      {"Basic Pay", true},
      {"Overtime @ 1.5 8", true},       // 12.00
      {"Pay @ 100 10000", false},       // 100 000 000 pence
      {"Pay @ 100 9999.99", true},      // 99 999 900 pence
      {"Pay @ 1.1234567", false},       // nine characters
      {"Pay @ 12345678", false},        // eight characters, no leading 0
      {"Pay @ 0.123456", true},         // eight characters with a leading 0
      {"Pay @ 1.1234567 2", false},
      {"Pay @ 1.1234", true},           // no quantity: amount 0
      {"Pay @ 1000000", false},         // rate of a million
      {"Pay @ -999999 100", true},      // negative amounts pass the limit
      {"Pay @ x", false},
      {"Pay @ 1.5 x", false},
      {"Pay @ 1-5", false},
      {"Pay @ 1.5 8 9", false},         // "1.5 8" is not a rate
      {"Bonus 999999.99", true},
      {"Bonus 1000000.00", false},
      {"Bonus 10000000", false},        // eight digits
      {"Bonus 00000001.00", true},      // leading zeros do not count
      {"Bonus -999999.99", true},
      {"Bonus -1000000", false},        // magnitude counts
      {"Bonus 99999.99N", true},
      {"Bonus 100000.00N", false},
      {"Bonus 100000.00n", false},
      {"Bonus 12.345", true},           // three decimals: part of the description
      {"Bonus 12x", true},
      {"Bonus N", true},
      {"*A2", true},
      {"*a2", true},
      {"*A2 5.00", false},
      {"*A4", false},
      {"*A", true},
      {"*A @ 1 0", true},
      {"*S", true},
      {"*S @ 2 3", false},
      {"*S 0", true},
      {"*H", true},
      {"*h 500", true},
      {"*L", true},
      {"*HX", false},
      {"*H1", false},
      {"*7", true},
      {"*99", true},
      {"*07", true},
      {"*0", false},
      {"*100", false},
      {"*", false},
      {"*X", false},
      {"   Misc Gross     ", true},
      {"HP Accrual", true},
      {"Lunch @", true},                // empty rate: amount 0
      {"Pay @ x @ 2", true},            // split at the last '@'
  };
  for (const Case& c : cases) {
    // The quotes in the message make leading and trailing blanks visible.
    EXPECT_EQ(kv::checkPayItemText(c.text), c.valid) << "'" << c.text << "'";
  }
}

TEST(PayItemText, RoundsRateTimesQuantityToPence) {
  // A *A item is valid only with an amount of 0 pence, which shows how the
  // product is rounded: 0.999999 becomes 100 pence, half a penny becomes 0,
  // 0.0051 becomes 1.
  EXPECT_FALSE(kv::checkPayItemText("*A @ 0.333333 3"));
  // The product is 0.0000049 pounds, far below half a penny, so the amount is 0 and the item
  // passes. The next two lines bracket the rounding point: 0.0001 times 50 is 0.5 pence and gives
  // 0, times 51 is 0.51 pence and gives 1.
  EXPECT_TRUE(kv::checkPayItemText("*A @ 0.000049 0.1"));
  EXPECT_TRUE(kv::checkPayItemText("*A @ 0.0001 50"));
  EXPECT_FALSE(kv::checkPayItemText("*A @ 0.0001 51"));
}

// Texts are compared character by character, so any change of wording must be made here too. The
// codes without a text include 212, just past the field numbers, and 1003, which lies between two
// known codes.
TEST(TextTables, FieldErrorTexts) {
  struct Case {
    uint32_t code;
    const char* text;
  };
  const Case cases[] = {
      {0, "bank sort code"},        {17, "nominal code"},      {28, "e'ee code"},
      {45, "pension c/o number"},   {72, "bank 1 a/pay ref"},  {162, "consecutive archive postions same"},
      {176, "group name"},          {181, "bank acount name"}, {186, "initialise string"},
      {200, "employer cont. out cert. number"}, {211, "employee ID base offset"},
      {1001, "bad record size"},    {1002, "invalid default record"},
      {1003, "<unknown error>"},    {1004, "invalid default record size"},
      {999, "<unknown error>"},     {212, "<unknown error>"},
  };
  for (const Case& c : cases) EXPECT_STREQ(kv::fieldErrorText(c.code), c.text) << c.code;
  // Every code 0 to 211 has a text of its own.
  for (uint32_t code = 0; code <= 211; ++code) EXPECT_STRNE(kv::fieldErrorText(code), "<unknown error>") << code;
}

// The known types form two groups, from 0x0101 and up to 0x7F03. The values directly outside,
// 0x0100 and 0x7F04, must give the placeholder text, as must a value with all bits set.
TEST(TextTables, RecordTypeNames) {
  EXPECT_STREQ(kv::recordTypeName(0x0101), "SYSTEM");
  EXPECT_STREQ(kv::recordTypeName(0x0104), "BK_DETS");
  EXPECT_STREQ(kv::recordTypeName(0x0108), "PYPARAM");
  EXPECT_STREQ(kv::recordTypeName(0x0109), "PYDETS");
  EXPECT_STREQ(kv::recordTypeName(0x7F02), "INDEXHEADER");
  EXPECT_STREQ(kv::recordTypeName(0x7F03), "DEFREC");
  EXPECT_STREQ(kv::recordTypeName(0x0100), "<unknown>");
  EXPECT_STREQ(kv::recordTypeName(0x7F04), "<unknown>");
  EXPECT_STREQ(kv::recordTypeName(0xFFFFFFFF), "<unknown>");
}

}  // namespace
