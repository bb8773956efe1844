// The data scan's dispatch as users see it: the listing lines of each record
// kind at listing levels 4 and 5, the error lines, the counters of the
// payroll year check, and default records.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "core/error_notes.h"
#include "core/output.h"
#include "core/run_state.h"
#include "record_builder.h"
#include "records/validators.h"
#include "tests/common/testutil.h"

namespace {

using kvtest::Record;

// SetUp hands this label to the run, and the expected error lines print it between the error
// number and the record's @page:slot.
constexpr const char* LABEL = "/pay/KC001BNK.DAT";

// Packs the slot into the top byte and the page into the low 24 bits, so recordId(0x12A, 3) is
// 0x0300012A and is listed as @00012A:03. A page above 0xFFFFFF would spill into the slot.
uint32_t recordId(uint32_t page, uint32_t slot) { return (slot << 24) | page; }

// Runs record checks with standard output redirected to a file at the
// given listing level, and gives back the lines written there.
class DataDispatch : public ::testing::Test {
 protected:
  // The category supplies the word DATA in the error numbers. The listing level is not set here: a
  // test calls listAt before its first check, since that also opens the output channel.
  void SetUp() override {
    out_ = kvtest::temporaryStream();
    ASSERT_NE(out_, nullptr);
    run.error_category = kv::CAT_DATA;
    run.current_file_label = LABEL;
  }
  // The channels are closed before the stream they write to. A test that used lines() has closed
  // them already, so closing a second time has to work. The null test covers a SetUp that failed
  // to get a stream.
  void TearDown() override {
    run.output.closeChannels();
    if (out_ != nullptr) std::fclose(out_);
  }

  void listAt(uint32_t level) {
    run.options.listing_level = level;
    run.output.openChannels(nullptr, out_, nullptr);
  }

  // The check returns 0 for damaged records too, so a record error shows up in the counters and in
  // the written lines, not in the result.
  void check(uint32_t id, uint32_t type, const std::vector<uint8_t>& data, uint32_t length) {
    EXPECT_EQ(kv::checkRecordData(run, id, type, data.data(), length), 0);
  }
  void check(uint32_t id, uint32_t type, const Record& r) { check(id, type, r.bytes, uint32_t(r.size())); }

  // A default record as the payroll data scan hands it over: the inner type
  // word, then the expanded contents; the length is that of the contents.
  void checkDefault(uint32_t id, uint16_t for_type, const Record& contents, uint32_t length) {
    // The inner type word is stored low byte first: type 0x0109 becomes the bytes 09 01.
    std::vector<uint8_t> data = {uint8_t(for_type), uint8_t(for_type >> 8)};
    data.insert(data.end(), contents.bytes.begin(), contents.bytes.end());
    // The data passed is two bytes longer than the length given with it, because the length leaves
    // out the inner type word.
    check(id, kv::REC_DEFREC, data, length);
  }

  // Ends the output of the test and reads the stream from its start. Since it closes the channels,
  // it is called once, after the last check; results of the run that are not text can still be
  // read afterwards.
  std::vector<std::string> lines() {
    kv::printAt(run, 5, nullptr);  // commit a pending progress line, as the next scan line would
    run.output.closeChannels();
    std::fflush(out_);
    std::rewind(out_);
    std::string text;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, out_)) > 0) text.append(buffer, n);
    return kvtest::splitLines(text);
  }

  kv::RunState run;
  FILE* out_ = nullptr;
};

// Pads with spaces on the right and leaves longer text whole, which resizing to the width alone
// would cut. pad("Smith J", 25) adds 18 spaces.
std::string pad(std::string text, size_t width) {
  text.resize(std::max(width, text.size()), ' ');
  return text;
}

// At level 4 the bank is listed as a progress line without record id or length, and it stands
// before the error it led to. The five-digit sort code still takes six columns, hence the two
// spaces after it.
TEST_F(DataDispatch, BankSortCodeErrorAtLevelFour) {
  listAt(4);
  Record bank = kvtest::goodBank();
  // The explicit length of 6 keeps the zero byte. Built from the literal alone, the string would
  // stop after five characters and leave the good record's sixth digit in place, so there would be
  // no error.
  bank.raw(0, std::string("12345\0", 6));
  check(recordId(0x12A, 3), kv::REC_BK_DETS, bank);
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         "    Data scan: bank 12345  " + pad("Northern Bank", 30),
                         std::string("ERROR DATA0000: ") + LABEL + " @00012A:03, bank data (BK_DETS) - bank sort code.",
                     }));
  EXPECT_EQ(run.total_errors, 1u);
  EXPECT_EQ(run.scan_errors, 1u);
}

TEST_F(DataDispatch, GoodRecordsAreProgressLinesAtLevelFour) {
  listAt(4);
  check(recordId(1, 0), kv::REC_BK_DETS, kvtest::goodBank());
  check(recordId(1, 1), kv::REC_COMPANY, kvtest::goodCompany());
  run.output.closeChannels();
  std::fflush(out_);
  // The stream's position is looked at directly, because lines() would first commit the pending
  // progress line.
  EXPECT_EQ(std::ftell(out_), 0L);  // nothing reaches a file
  EXPECT_EQ(run.total_errors, 0u);
}

TEST_F(DataDispatch, ListingLinesAtLevelFive) {
  listAt(5);
  Record employee = kvtest::goodEmployee();
  employee.text(0, 6, "EMP01").u32(7, 1234);
  // Copied after the code and number are set, so the archive line shows the same 1234 and EMP01.
  // The three fields changed next give "F12 (1)": pay interval 1 is shown as F, then comes period
  // 12, then the value at offset 23.
  Record archive = employee;
  archive.i16(15, 1).i16(17, 12).i16(23, 1);
  Record headings(kv::defaultPayslipHeadingsRecord());
  // Pay interval 3 is shown as W, so with period 52 the line ends in "run W52".
  headings.i16(0, 3).i16(2, 52);
  Record params(4);
  Record system = kvtest::goodSystemE();

  check(recordId(0x10, 1), kv::REC_SYSTEM, system);
  check(recordId(0x10, 2), kv::REC_CONFIG, kvtest::goodConfig());
  check(recordId(0x10, 3), kv::REC_COMPANY, kvtest::goodCompany());
  check(recordId(0x10, 4), kv::REC_BK_DETS, kvtest::goodBank());
  check(recordId(0x10, 5), kv::REC_EMP_REC, employee);
  check(recordId(0x10, 6), kv::REC_PYARCHIVE, archive);
  check(recordId(0x10, 7), kv::REC_CDPYARC, headings);
  check(recordId(0x10, 8), kv::REC_PYPARAM, params);
  check(recordId(0x10, 9), kv::REC_PYDETS, kvtest::goodPayrollDetails());
  check(recordId(0x10, 10), kv::REC_TABLE, Record(10));
  check(recordId(0x10, 11), kv::REC_INDEXHEADER, Record(10));
  // Page and slot are printed as six and two hexadecimal digits, in capitals. An unknown type is
  // listed with its length and is not an error.
  check(recordId(0xABCDEF, 0xFF), 0x7F04, Record(3));
  // An empty record: the data pointer may be null and the length is 0, so the listing line has to
  // be made without reading a byte.
  check(recordId(0x10, 12), 0x0100, Record(0));

  EXPECT_EQ(lines(), (std::vector<std::string>{
                         "    Data @000010:01, 118: system data, SYS_DETS",
                         "    Data @000010:02, 555: configuration data, CONFIG_DETS",
                         "    Data @000010:03, 931: company data, P1DETS",
                         "    Data @000010:04, 74: bank 123456 " + pad("Northern Bank", 30),
                         "    Data @000010:05, 2914: employee 1234 EMP01   " + pad("Smith J", 25),
                         "    Data @000010:06, 2914: archive 1234 F12 (1) EMP01  " + pad("Smith J", 25),
                         "    Data @000010:07, 3412: payslip headings, run W52",
                         "    Data @000010:08, 4: PYPARAM",
                         "    Data @000010:09, 4131: payroll details, PY_DETS",
                         "    Data @000010:0A, 10: TABLE",
                         "    Data @000010:0B, 10: INDEXHEADER",
                         "    Data @ABCDEF:FF, 3: <unknown>",
                         "    Data @000010:0C, 0: <unknown>",
                     }));
  EXPECT_EQ(run.total_errors, 0u);
}

TEST_F(DataDispatch, ErrorMessagesOfEachKind) {
  // At this level the listing lines are left out, so comparing the whole output also shows that
  // each damaged record gives exactly one error line.
  listAt(1);  // only the error lines
  struct Case {
    uint32_t type;
    Record record;
    const char* number;
    const char* message;
  };
  // Used for both the employee and the archive case: the same field fails with the same number,
  // and the record's name in the message tells the two apart.
  Record bad_clock = kvtest::goodEmployee();
  bad_clock.u8(219, 'x');
  Record params(4);
  params.u32(0, 0xF1000000);
  Record headings(kv::defaultPayslipHeadingsRecord());
  headings.i32(14, -1001);
  Record details = kvtest::goodPayrollDetails();
  details.u8(719 + 30 + 8, 'x');
  Record config = kvtest::goodConfig();
  config.i16(135 + 56, 0);
  Record system = kvtest::goodSystemE();
  system.u8(56, 'X');
  Record company = kvtest::goodCompany();
  company.u16(249, 100);

  // Each record is damaged in one place, except the bank record, which is 73 bytes instead of 74
  // and so is reported for its size and not for a field.
  const Case cases[] = {
      {kv::REC_SYSTEM, system, "0209", "system data (SYS_DETS) - P14 orientation"},
      {kv::REC_CONFIG, config, "0190", "configuration data (CONFIG_DETS) - lines per page"},
      {kv::REC_COMPANY, company, "0177", "company data (P1DETS) - report width"},
      {kv::REC_BK_DETS, Record(73), "1001", "bank data (BK_DETS) - bad record size"},
      {kv::REC_EMP_REC, bad_clock, "0042", "employee data (EMP_REC) - clock"},
      {kv::REC_PYARCHIVE, bad_clock, "0042", "archive data (EMP_REC) - clock"},
      {kv::REC_CDPYARC, headings, "0010", "payslip headings data (CDPYARC) - net pay rounding"},
      {kv::REC_PYPARAM, params, "0211", "internal payroll data (PYPARAM) - employee ID base offset"},
      {kv::REC_PYDETS, details, "0017", "payroll details data (PY_DETS) - nominal code"},
  };
  std::vector<std::string> expected;
  uint32_t slot = 0;
  for (const Case& c : cases) {
    // The slot rises by one for each case and is also put into the expected line, so an error
    // reported against the wrong record makes the comparison fail.
    check(recordId(0x2000, slot), c.type, c.record);
    char id[16];
    std::snprintf(id, sizeof id, "@002000:%02X", slot);
    expected.push_back(std::string("ERROR DATA") + c.number + ": " + LABEL + " " + id + ", " + c.message + ".");
    ++slot;
  }
  EXPECT_EQ(lines(), expected);
  EXPECT_EQ(run.total_errors, 9u);
}

TEST_F(DataDispatch, PayrollYearCounters) {
  // The counters and error totals are kept at level 0 as well.
  listAt(0);
  Record employee = kvtest::goodEmployee();
  Record headings(kv::defaultPayslipHeadingsRecord());
  check(recordId(1, 0), kv::REC_EMP_REC, employee);
  check(recordId(1, 1), kv::REC_EMP_REC, Record(5));  // counted even when damaged
  check(recordId(1, 2), kv::REC_PYARCHIVE, employee);
  check(recordId(1, 3), kv::REC_CDPYARC, headings);
  check(recordId(1, 4), kv::REC_CDPYARC, headings);
  check(recordId(1, 5), kv::REC_CDPYARC, headings);
  EXPECT_FALSE(run.pay_details_found);
  // Ten bytes are far from a full payroll details record, yet finding it is enough to set the
  // flag; its size is counted as an error separately.
  check(recordId(1, 6), kv::REC_PYDETS, Record(10));
  EXPECT_EQ(run.employee_count, 2u);
  EXPECT_EQ(run.archive_count, 1u);
  EXPECT_EQ(run.payslip_headings_count, 3u);
  EXPECT_TRUE(run.pay_details_found);
  EXPECT_EQ(run.total_errors, 2u);  // the two records of bad size
}

TEST_F(DataDispatch, DamagedShortRecordsAreListedWithinTheirLength) {
  listAt(5);
  // An employee record of 40 bytes whose name runs to the end of the data.
  Record employee(40);
  // The number written at offset 7 replaces the H, and the G at offset 6 leaves the code without
  // an end, so the listing has to stop after six characters, at ABCDEF. The 13 letters from offset
  // 27 end exactly at byte 40, short of the 25 columns the name has in a full record.
  employee.raw(0, "ABCDEFGH").u32(7, 77).raw(27, "NNNNNNNNNNNNN");
  check(recordId(3, 1), kv::REC_EMP_REC, employee);
  Record archive(20);
  // Offset 23 lies beyond these 20 bytes, so the value in brackets is listed as 0, and the name,
  // which would start at 27, is empty. Interval 9 becomes a question mark.
  archive.raw(0, "XYZ").i16(15, 9);  // a pay interval with no letter
  check(recordId(3, 2), kv::REC_PYARCHIVE, archive);
  Record bank(8);
  // The sort code is the first six bytes, byte 6 is passed over, and the name starts at byte 7,
  // which here is the last one: "123456 X".
  bank.raw(0, "1234567X");
  check(recordId(3, 3), kv::REC_BK_DETS, bank);
  // One byte cannot hold the two-byte pay interval, so interval and period are both taken as 0 and
  // listed as M0.
  check(recordId(3, 4), kv::REC_CDPYARC, Record(1));

  EXPECT_EQ(lines(), (std::vector<std::string>{
                         "    Data @000003:01, 40: employee 77 ABCDEF  NNNNNNNNNNNNN",
                         std::string("ERROR DATA1001: ") + LABEL + " @000003:01, employee data (EMP_REC) - bad record size.",
                         "    Data @000003:02, 20: archive 0 ?0 (0) XYZ    ",
                         std::string("ERROR DATA1001: ") + LABEL + " @000003:02, archive data (EMP_REC) - bad record size.",
                         "    Data @000003:03, 8: bank 123456 X",
                         std::string("ERROR DATA1001: ") + LABEL + " @000003:03, bank data (BK_DETS) - bad record size.",
                         "    Data @000003:04, 1: payslip headings, run M0",
                         std::string("ERROR DATA1001: ") + LABEL +
                             " @000003:04, payslip headings data (CDPYARC) - bad record size.",
                     }));
}

TEST_F(DataDispatch, NegativeFieldsInListingLines) {
  listAt(5);
  Record headings(kv::defaultPayslipHeadingsRecord());
  // The period is widened with its sign to 32 bits and printed unsigned, so -2 becomes 4294967296
  // - 2 = 4294967294. Interval -1 has no letter and is shown as a question mark. The error line
  // names the pay interval alone, the first of the two bad fields.
  headings.i16(0, -1).i16(2, -2);
  check(recordId(4, 0), kv::REC_CDPYARC, headings);
  std::vector<std::string> got = lines();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], "    Data @000004:00, 3412: payslip headings, run ?4294967294");
  EXPECT_EQ(got[1], std::string("ERROR DATA0003: ") + LABEL + " @000004:00, payslip headings data (CDPYARC) - pay interval.");
}

// ---- Default records -----------------------------------------------------------

TEST_F(DataDispatch, DefaultRecordsOfOtherTypesAreListedOnly) {
  listAt(5);
  // The bytes 09 01 read as type 0x0109, listed as PYDETS. These calls pass the full data size,
  // type word included, unlike checkDefault. The one-byte record further down has no complete type
  // word and is listed as unknown.
  std::vector<uint8_t> pydets = {0x09, 0x01, 1, 2, 3};
  check(recordId(7, 1), kv::REC_DEFREC, pydets, 5);
  std::vector<uint8_t> bank = {0x04, 0x01};
  check(recordId(7, 2), kv::REC_DEFREC, bank, 2);
  std::vector<uint8_t> tiny = {0x05};
  check(recordId(7, 3), kv::REC_DEFREC, tiny, 1);
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         "    Data @000007:01, 5: default PYDETS record",
                         "    Data @000007:02, 2: default BK_DETS record",
                         "    Data @000007:03, 1: default <unknown> record",
                     }));
  EXPECT_EQ(run.total_errors, 0u);
}

// The contents are compared with the built-in default before the headings check runs: a changed
// byte gives 1002, and a matching start with 16 bytes too many gets through to that check and
// gives 1001. The 100-byte record is also of a wrong size, but gives 1002 because the comparison
// fails first.
TEST_F(DataDispatch, DefaultPayslipHeadings) {
  listAt(5);
  Record headings(kv::defaultPayslipHeadingsRecord());
  checkDefault(recordId(8, 1), kv::REC_CDPYARC, headings, 3412);
  Record changed = headings;
  changed.u8(3000, 'x');
  checkDefault(recordId(8, 2), kv::REC_CDPYARC, changed, 3412);
  // Matching the built-in default, but of a length the headings check refuses.
  Record longer = headings;
  longer.resize(3428);
  checkDefault(recordId(8, 3), kv::REC_CDPYARC, longer, 3428);
  // Contents shorter than the built-in default cannot match it.
  Record shorter = headings;
  shorter.resize(100);
  checkDefault(recordId(8, 4), kv::REC_CDPYARC, shorter, 100);
  EXPECT_EQ(run.payslip_headings_count, 0u);  // default records are not counted

  std::string prefix = std::string("ERROR DATA");
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         "    Data @000008:01, 3412: default archive record",
                         "    Data @000008:02, 3412: default archive record",
                         prefix + "1002: " + LABEL + " @000008:02, default record (archive) - invalid default record.",
                         "    Data @000008:03, 3428: default archive record",
                         prefix + "1001: " + LABEL + " @000008:03, default record (archive) - bad record size.",
                         "    Data @000008:04, 100: default archive record",
                         prefix + "1002: " + LABEL + " @000008:04, default record (archive) - invalid default record.",
                     }));
}

// How much of the default is compared depends on the file's employee record size. Sizes 0 and 2000
// are refused with 1004 even for the exact default. At 2914 a change from offset 2248 on is an
// error, while at 2352 and 2248 it is not. The two changed records sit on either side of that
// limit: 2247 is the last byte of the shorter comparison, 2248 the first one past it.
TEST_F(DataDispatch, DefaultEmployeeRecordBySize) {
  listAt(1);
  Record builtin(kv::defaultEmployeeRecord());
  Record tail_changed = builtin;
  tail_changed.raw(2248, "anything at all");
  Record head_changed = builtin;
  head_changed.u8(2247, 'x');

  struct Case {
    uint32_t file_employee_size;
    const Record* contents;
    const char* error;  // null: no error
  };
  const Case cases[] = {
      {0, &builtin, "1004"},
      {2000, &builtin, "1004"},
      {2914, &builtin, nullptr},
      {2914, &tail_changed, "1002"},
      {2352, &tail_changed, nullptr},  // only 2248 bytes compared
      {2248, &tail_changed, nullptr},
      {2894, &head_changed, "1002"},
      {2890, &builtin, nullptr},
  };
  std::vector<std::string> expected;
  uint32_t slot = 0;
  for (const Case& c : cases) {
    // Set anew before each check, since the size belongs to the run and not to the record. The
    // contents are handed over as 2914 bytes in each case.
    run.file_employee_size = c.file_employee_size;
    checkDefault(recordId(9, slot), kv::REC_EMP_REC, *c.contents, 2914);
    if (c.error != nullptr) {
      char id[16];
      std::snprintf(id, sizeof id, "@000009:%02X", slot);
      // The cases expect either 1004, a file size that is not accepted, or 1002, contents that
      // differ from the default; the two texts follow that.
      std::string text = std::string(c.error) == "1004" ? "invalid default record size" : "invalid default record";
      expected.push_back(std::string("ERROR DATA") + c.error + ": " + LABEL + " " + id +
                         ", default record (employee) - " + text + ".");
    }
    ++slot;
  }
  EXPECT_EQ(lines(), expected);
  EXPECT_EQ(run.employee_count, 0u);
}

TEST_F(DataDispatch, DefaultEmployeeRecordAtLevelFour) {
  listAt(4);
  run.file_employee_size = 0;
  // The progress line for a default record names its kind but no record id; the id appears in the
  // error line.
  checkDefault(recordId(0x12, 2), kv::REC_EMP_REC, Record(kv::defaultEmployeeRecord()), 2914);
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         "    Data scan: default employee record",
                         std::string("ERROR DATA1004: ") + LABEL +
                             " @000012:02, default record (employee) - invalid default record size.",
                     }));
}

}  // namespace

namespace {

// The error notes the run's report gathers, as the run's note handler gets them.
std::vector<kv::ErrorNote> noted;
// The context pointer is not used: notes go to the vector at namespace scope, which outlives a
// test, so a test using this handler clears it first. A note that cannot be decoded is dropped and
// then shows as a wrong count.
void keepErrorNote(void*, std::string_view note) {
  kv::ErrorNote error;
  if (kv::decodeErrorNote(note, error)) noted.push_back(error);
}

// Each error carries the record it names, and for an employee or archive
// record the employee's code and number (the record's bytes as they are)
// and an archive's pay run, as its listing line shows them.
TEST_F(DataDispatch, ErrorsCarryTheirRecordEmployeeAndPayRun) {
  listAt(5);
  noted.clear();
  run.output.setNoteHandler(keepErrorNote);
  Record employee = kvtest::goodEmployee();
  employee.u8(219, 'x');  // the clock field
  // The literal is split because "\xFF7" would be read as one hexadecimal escape too large for a
  // char. The length of 4 includes the zero byte that ends the code, so the expected code is the
  // three bytes B, 0xFF and 7.
  employee.raw(0, std::string_view("B\xFF" "7\0", 4)).u32(7, 4242);
  Record archive = employee;
  // Interval 3 is shown as W and -2 as 4294967294, so both the note and the listing line have to
  // give W4294967294.
  archive.i16(15, 3).i16(17, -2);  // weekly, a tax period the listing shows unsigned
  Record config = kvtest::goodConfig();
  config.i16(135 + 56, 0);
  check(recordId(0x12, 3), kv::REC_EMP_REC, employee);
  check(recordId(0x12, 4), kv::REC_PYARCHIVE, archive);
  check(recordId(0x13, 1), kv::REC_CONFIG, config);
  run.output.setNoteHandler(nullptr);

  // An assertion and not an expectation, because the lines below index the first three notes.
  ASSERT_EQ(noted.size(), 3u);
  const kv::ErrorNote& e = noted[0];
  EXPECT_EQ(e.category, "DATA");
  EXPECT_EQ(e.label, LABEL);
  // Finding the text at position 0 makes this a test of the start of the message; the field named
  // after the dash is left open.
  EXPECT_EQ(e.message.rfind("@000012:03, employee data (EMP_REC) - ", 0), 0u) << e.message;
  EXPECT_TRUE(e.has_record);
  EXPECT_EQ(e.record_id, recordId(0x12, 3));
  EXPECT_TRUE(e.has_employee);
  EXPECT_EQ(e.employee_code, "B\xFF" "7");
  EXPECT_EQ(e.employee_number, 4242u);
  EXPECT_FALSE(e.has_pay_run);

  const kv::ErrorNote& a = noted[1];
  EXPECT_EQ(a.record_id, recordId(0x12, 4));
  EXPECT_TRUE(a.has_employee);
  ASSERT_TRUE(a.has_pay_run);
  // The listing line names the pay run: "archive 4242 W4294967294 (...".
  const std::string shown = std::string("archive 4242 ") + a.pay_interval + std::to_string(a.tax_period) + " (";
  bool listed = false;
  std::vector<std::string> error_lines;
  for (const std::string& line : lines()) {
    listed = listed || line.find(shown) != std::string::npos;
    if (line.rfind("ERROR ", 0) == 0) error_lines.push_back(line);
  }
  EXPECT_TRUE(listed) << shown;
  // Each note is its error line.
  ASSERT_EQ(error_lines.size(), noted.size());
  // Puts the error line together again from the note: category and four-digit number, label,
  // message and a closing full stop. The message therefore holds the record id but not the full
  // stop.
  for (size_t k = 0; k < noted.size(); ++k) {
    char id[32];
    std::snprintf(id, sizeof id, "%s%04u", noted[k].category.c_str(), noted[k].number);
    EXPECT_EQ(error_lines[k], std::string("ERROR ") + id + ": " + noted[k].label + " " + noted[k].message + ".");
  }
  EXPECT_EQ(a.pay_interval, 'W');

  const kv::ErrorNote& c = noted[2];
  EXPECT_TRUE(c.has_record);
  EXPECT_EQ(c.record_id, recordId(0x13, 1));
  EXPECT_FALSE(c.has_employee);
  EXPECT_FALSE(c.has_pay_run);
}

TEST(ErrorNotes, ReadBackAsWrittenAndRefuseDamagedNotes) {
  kv::ErrorNote error;
  error.category = "CHK";
  error.number = 1;
  // The length of 12 carries the zero byte in the middle: six characters before it and five after.
  // An encoding that ended texts at a zero byte would lose "c.dat".
  error.label = std::string("/pay/k\0c.dat", 12);
  error.message = "x";
  error.has_record = true;
  error.record_id = 0x7F00000F;
  error.has_employee = true;
  error.employee_code = "\x80\x81";
  error.employee_number = 9;
  error.has_pay_run = true;
  error.pay_interval = 'F';
  error.tax_period = 4294967295u;
  const std::string note = kv::encodeErrorNote(error);
  kv::ErrorNote back;
  ASSERT_TRUE(kv::decodeErrorNote(note, back));
  // Encoding the decoded note again compares all the encoded fields at once. A field the encoding
  // left out would go unnoticed that way, so the label and the largest 32-bit tax period are also
  // compared directly.
  EXPECT_EQ(kv::encodeErrorNote(back), note);
  EXPECT_EQ(back.label, error.label);
  EXPECT_EQ(back.tax_period, error.tax_period);
  // Every shorter note, and one with bytes left over, is refused.
  for (size_t size = 0; size < note.size(); ++size) EXPECT_FALSE(kv::decodeErrorNote(note.substr(0, size), back));
  EXPECT_FALSE(kv::decodeErrorNote(note + "x", back));
}

}  // namespace
