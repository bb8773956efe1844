// The small record kinds: every checked field holds a valid value, and the
// length the file delivers for each record falls in its accepted range.
#include "tools/writer/records_writer.h"

#include <gtest/gtest.h>

#include "tools/writer/damage.h"
#include "tools/writer/writer.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Reads the low byte first, so bytes 34 12 give 0x1234. There is no bounds check: at + 1 must lie
// inside the buffer, which is why the tests assert a record's size before reading its fields.
uint16_t g16(const Bytes& f, size_t at) { return uint16_t(f[at] | (f[at + 1] << 8)); }
uint32_t g32(const Bytes& f, size_t at) { return uint32_t(g16(f, at)) | (uint32_t(g16(f, at + 2)) << 16); }

// Exactly n non-NUL characters, then a NUL.
bool fixedText(const Bytes& r, size_t at, size_t n) {
  // The terminator itself must lie inside the record, so at + n equal to the size already fails: a
  // 6-character text at offset 0 needs at least 7 bytes.
  if (at + n >= r.size()) return false;
  for (size_t i = 0; i < n; ++i)
    if (r[at + i] == 0) return false;
  return r[at + n] == 0;
}

// The length a reader is handed for the first record of page 2 and its type.
std::pair<size_t, uint16_t> delivered(const Bytes& f, uint32_t P, uint32_t rid = kvw::recordId(2, 1)) {
  // A record id packs the page number into its low 24 bits and the slot id into its top byte, so
  // 0x01000002 is slot 1 of page 2.
  for (size_t slot : kvw::slotOffsets(f, P, rid & 0xFFFFFF)) {
    if (f[slot + 1] != rid >> 24) continue;
    uint16_t word = g16(f, slot + 2);
    // The top bit of the type word marks a long record. Its exact size is stored in the next word,
    // and the bit is masked off to leave the type.
    if (word & 0x8000) return {g16(f, slot + 4), uint16_t(word & 0x7FFF)};
    // A short record stores no length of its own, so the reader gets the whole slot: 16-byte units
    // less the 4-byte slot header. 12 bytes fill one unit and deliver 12, but 13 bytes need two
    // units and deliver 28.
    return {f[slot] * 16u - 4, word};
  }
  // Records a failure without stopping the test. The zero length and type that follow then fail
  // the caller's checks too.
  ADD_FAILURE() << "no record " << std::hex << rid;
  return {0, 0};
}

TEST(RecordsWriter, SystemLayouts) {
  using namespace kvw::system_field;
  // size is the length as built; lo and hi bound the length delivered after slot rounding. Layout
  // E, for example, is 118 bytes, takes 8 units and delivers 124.
  struct Case {
    kvw::SystemLayout layout;
    size_t size, lo, hi;
  } cases[] = {{kvw::SystemLayout::A, 12, 12, 27},
               {kvw::SystemLayout::B, 13, 28, 28},
               {kvw::SystemLayout::C, 57, 57, 72},
               {kvw::SystemLayout::D, 59, 59, 74},
               {kvw::SystemLayout::E, 118, 118, 133}};
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.layout));
    Bytes r = kvw::systemRecord(c.layout);
    ASSERT_EQ(r.size(), c.size);
    EXPECT_LE(int32_t(g32(r, VOLUME_SERIAL)), 999999);
    EXPECT_TRUE(fixedText(r, BUREAU_NUMBER, 6));
    uint8_t style = r[PAYSLIP_STYLE];
    bool top_bits = style & 0xC0;
    switch (c.layout) {
      case kvw::SystemLayout::A: EXPECT_TRUE(style >= 'A' && style <= 'Z'); break;
      case kvw::SystemLayout::B:
      case kvw::SystemLayout::C: EXPECT_TRUE((style & 0x7F) >= 'A' && (style & 0x7F) <= 'P'); break;
      default: EXPECT_LE(style, 15);
    }
    // Layouts C and D both cover 59 to 72 bytes: the top bits of the style
    // byte choose between them.
    if (c.layout == kvw::SystemLayout::C) {
      // A letter from 'A' (0x41) to 'P' (0x50) has bit 0x40 set, while the largest style allowed
      // for D, 15, has neither top bit.
      EXPECT_TRUE(top_bits);
    }
    if (c.layout == kvw::SystemLayout::D || c.layout == kvw::SystemLayout::E) {
      EXPECT_FALSE(top_bits);
    }
    // These guards go by size because the shorter layouts end before the later fields.
    if (c.size >= 13) {
      EXPECT_TRUE(r[LINK_TYPE] >= 'A' && r[LINK_TYPE] <= 'C');
    }
    if (c.size >= 57) {
      EXPECT_TRUE(fixedText(r, IMPORT_FILE, 30));
      EXPECT_LE(int16_t(g16(r, IMPORT_LAYOUT)), 699);
    }
    if (c.size >= 59) {
      EXPECT_LE(g16(r, P14_PRINTER), 3);
      EXPECT_TRUE(r[P14_ORIENTATION] == 'P' || r[P14_ORIENTATION] == 'L');
    }
    if (c.size >= 118) {
      EXPECT_TRUE(fixedText(r, BUREAU_NAME, 50));
    }
    for (uint32_t P : {512u, 2048u}) {
      auto [length, type] = delivered(kvw::systemFile(r, P), P);
      EXPECT_EQ(type, kvw::TYPE_SYSTEM);
      EXPECT_GE(length, c.lo);
      EXPECT_LE(length, c.hi);
    }
  }
}

TEST(RecordsWriter, ConfigurationRecord) {
  using namespace kvw::config_field;
  Bytes r = kvw::configRecord();
  ASSERT_EQ(r.size(), 555u);
  EXPECT_TRUE(r[DRIVE_BACS] == 'A' || r[DRIVE_BACS] == 'B');
  EXPECT_TRUE((r[DRIVE_YEAR_END] >= 'A' && r[DRIVE_YEAR_END] <= 'Z') || r[DRIVE_YEAR_END] == '*');
  EXPECT_TRUE(r[DRIVE_MAINTENANCE] >= 'A' && r[DRIVE_MAINTENANCE] <= 'Z');
  for (size_t at : {DATA_PATH, SPOOL_PATH, BACS_LINK_FILE, NOMINAL_LINK_FILE}) EXPECT_TRUE(fixedText(r, at, 30)) << at;
  EXPECT_LE(g16(r, LAST_DATE), 31);
  EXPECT_LE(g16(r, LAST_DATE + 2), 12);
  uint16_t year = g16(r, LAST_DATE + 4);
  // Zero is accepted as well as a real year, and day and month have only upper limits, so an
  // all-zero date passes.
  EXPECT_TRUE(year == 0 || (year >= 1900 && year <= 2099));
  EXPECT_TRUE(g16(r, LAST_COMPANY) >= 1 && g16(r, LAST_COMPANY) <= 999);
  for (size_t b : PRINTER_BLOCK) {
    SCOPED_TRACE(b);
    EXPECT_TRUE(fixedText(r, b + PRINTER_LOCATION, 30));
    bool ended = false;
    // Unlike the fixed texts, this string may have any length, but a NUL must occur within its
    // first 19 bytes.
    for (size_t i = 0; i < 19 && !ended; ++i) ended = r[b + PRINTER_INIT + i] == 0;
    EXPECT_TRUE(ended);
    EXPECT_LE(g16(r, b + PRINTER_PAGE_STOP), 1);
    EXPECT_LE(g16(r, b + PRINTER_LINE_FEEDS), 1);
    EXPECT_LE(g16(r, b + PRINTER_FORM_FEED), 1);
    EXPECT_TRUE(int16_t(g16(r, b + PRINTER_LINES)) >= 1 && int16_t(g16(r, b + PRINTER_LINES)) <= 999);
    EXPECT_EQ(g16(r, b + PRINTER_SPACING), 1);
    EXPECT_EQ(g16(r, b + PRINTER_MARGIN), 0);
  }
  EXPECT_EQ(r.size() - (PRINTER_BLOCK[2] + 140), 0u);  // the blocks end the record

  // Delivered lengths: 555 to 570, 256 to 271, exactly 355, 512 to 527.
  struct Case {
    size_t size, lo, hi;
  } cases[] = {{555, 555, 570}, {256, 256, 271}, {355, 355, 355}, {512, 512, 527}};
  // 555 bytes exceed the 492 that a short record can hold in a 512-byte page, so that record is
  // stored long and delivers exactly 555; in a 2048-byte page it can be short and deliver 556. The
  // 355 case passes only when stored long, since a short slot would deliver 364.
  for (const auto& c : cases) {
    for (uint32_t P : {512u, 2048u}) {
      // Packs both loop values into one label: size 555 with page size 512 shows as 5550512.
      SCOPED_TRACE(c.size * 10000 + P);
      auto [length, type] = delivered(kvw::configFile(kvw::configRecord(c.size), P), P);
      EXPECT_EQ(type, kvw::TYPE_CONFIG);
      EXPECT_GE(length, c.lo);
      EXPECT_LE(length, c.hi);
    }
  }
  EXPECT_THROW(kvw::configRecord(354), std::invalid_argument);
}

TEST(RecordsWriter, CompanyRecordAndFile) {
  using namespace kvw::company_field;
  Bytes r = kvw::companyRecord("Hexford Joinery Ltd");
  ASSERT_EQ(r.size(), 931u);
  struct Text {
    size_t at, n;
  } texts[] = {{NAME, 35},    {ADDRESS1, 35}, {ADDRESS2, 30},     {ADDRESS3, 30},       {ADDRESS4, 30},
               {ADDRESS5, 9}, {PHONE, 18},    {FAX, 18},          {AUTOPAY_REF1, 12},   {AUTOPAY_REF2, 12},
               {SORT_CODE, 6}, {ACCOUNT_NUMBER, 10}, {ACCOUNT_NAME, 25}};
  for (const auto& t : texts) EXPECT_TRUE(fixedText(r, t.at, t.n)) << t.at;
  for (size_t at : PASSWORDS) EXPECT_TRUE(fixedText(r, at, 8)) << at;
  EXPECT_EQ(std::string(r.begin(), r.begin() + 19), "Hexford Joinery Ltd");
  uint16_t width = g16(r, REPORT_WIDTH);
  EXPECT_TRUE(width == 80 || width == 132 || width == 32);
  for (size_t i = 0; i < REPORT_ID_COUNT; ++i) {
    int16_t id = int16_t(g16(r, REPORT_IDS + 2 * i));
    EXPECT_TRUE(id >= 1 && id <= 999) << i;
  }
  EXPECT_EQ(REPORT_IDS + 2 * REPORT_ID_COUNT, SIZE);

  for (uint32_t P : {512u, 2048u}) {
    Bytes f = kvw::companyFile(r, P);
    // The directory names the company record as special 0x103.
    size_t dir = kvw::recordDataOffset(f, P, kvw::recordId(1, 1));
    // The directory is a 16-bit count followed by 8-byte entries, each a key and then a record id.
    // The count must hold before the first entry is read at offsets 2 and 6.
    ASSERT_EQ(g16(f, dir), 1);
    EXPECT_EQ(g32(f, dir + 2), kvw::SPECIAL_COMPANY);
    uint32_t rid = g32(f, dir + 6);
    auto [length, type] = delivered(f, P, rid);
    EXPECT_EQ(type, kvw::TYPE_COMPANY);
    EXPECT_GE(length, 931u);
    EXPECT_LE(length, 946u);
    // The name starts the record, so this byte shows that the data offset skips the right header,
    // whether the record is stored short or long.
    EXPECT_EQ(f[kvw::recordDataOffset(f, P, rid)], 'H');
  }
}

TEST(RecordsWriter, BankAndParameterRecords) {
  using namespace kvw::bank_field;
  Bytes r = kvw::bankRecord("401234", "Wessex County Bank", "Hexford High Street");
  ASSERT_EQ(r.size(), 74u);
  EXPECT_TRUE(fixedText(r, SORT_CODE, 6));
  EXPECT_TRUE(fixedText(r, NAME, 30));
  EXPECT_TRUE(fixedText(r, BRANCH, 35));
  Bytes f = kvw::bankFile({r, kvw::bankRecord("12345", "B", "C")});
  // The second bank record added takes slot id 2 on the same page. Its 74 bytes need 5 units and
  // deliver 76.
  auto [length, type] = delivered(f, 512, kvw::recordId(2, 2));
  EXPECT_EQ(type, kvw::TYPE_BANK);
  EXPECT_TRUE(length >= 74 && length <= 89);
  // A short sort code is padded to a valid six-character text.
  EXPECT_EQ(f[kvw::recordDataOffset(f, 512, kvw::recordId(2, 2)) + 5], ' ');

  Bytes p = kvw::payrollParameters(0xF0FFFFFF);
  EXPECT_EQ(g32(p, 0), 0xF0FFFFFFu);
}

TEST(RecordsWriter, FileNames) {
  EXPECT_EQ(kvw::configFileName(), "kvconfig.dat");
  EXPECT_EQ(kvw::systemFileName(), "kvsystem.dat");
  EXPECT_EQ(kvw::bankFileName(), "kvbanks.dat");
  EXPECT_EQ(kvw::companyFileName(5), "kc005cpy.dat");
  // The company number is padded to three digits and only the last two digits of the year are
  // kept, so 110 gives y10.
  EXPECT_EQ(kvw::payrollYearFileName(5, 110), "kc005y10.dat");
  EXPECT_EQ(kvw::payrollYearFileName(12, 95), "kc012y95.dat");
  EXPECT_THROW(kvw::companyFileName(0), std::invalid_argument);
  EXPECT_THROW(kvw::payrollYearFileName(1, 124), std::invalid_argument);
}

}  // namespace
