// Record data validation as users meet it: data files made by the writer,
// with damaged records, checked by the built kvcheck with standard output
// redirected to a file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/common/testutil.h"
#include "tools/writer/damage.h"
#include "tools/writer/payroll_writer.h"
#include "tools/writer/records_writer.h"
#include "tools/writer/writer.h"

namespace {

using Lines = std::vector<std::string>;

// The low 24 bits come first as six hex digits, then the high 8 bits as two: 0x02000123 gives
// "@000123:02". That is ten characters and a NUL, well within the buffer.
std::string recordText(uint32_t id) {
  char text[16];
  std::snprintf(text, sizeof text, "@%06X:%02X", id & 0xFFFFFF, id >> 24);
  return text;
}

// Taking the larger of the two widths keeps a longer text whole, as a printf field width does; a
// plain resize would cut it.
std::string pad(std::string text, size_t width) {
  text.resize(std::max(width, text.size()), ' ');
  return text;
}

// The lines stay in the order of the output, so a test can also check that an error follows its
// record. The break keeps a line that matches several prefixes from being added twice.
Lines linesWith(const std::string& out, const std::vector<std::string>& prefixes) {
  Lines kept;
  for (const std::string& line : kvtest::splitLines(out)) {
    for (const std::string& prefix : prefixes) {
      if (line.rfind(prefix, 0) == 0) {
        kept.push_back(line);
        break;
      }
    }
  }
  return kept;
}

// Each test gets its own directory. Tests that loop over cases make another one per case, because
// the file name is the same each time and kvcheck is given the whole directory.
class RecordsE2E : public ::testing::Test {
 protected:
  kvtest::TempDir tmp;
};

TEST_F(RecordsE2E, BankRecordErrorsAtTheDefaultListingLevel) {
  kvw::DataFileBuilder builder;
  builder.addRecord(kvw::TYPE_BANK, kvw::bankRecord("123456", "Northern Bank", "High Street"));
  auto bad_sort_code = kvw::bankRecord("12345", "Southern Bank", "Low Street");
  // A NUL as the sixth character leaves a sort code of five. The listing pads it to six again,
  // hence the two blanks after 12345 in the expected line.
  bad_sort_code[5] = 0;
  uint32_t bad_id = builder.addRecord(kvw::TYPE_BANK, bad_sort_code);
  auto too_short = kvw::bankRecord("654321", "Eastern Bank", "Market Place");
  // The cut falls in the street, which starts at byte 38 of a 74-byte record. Sort code and bank
  // name are still complete, so the listing line shows them although the size is refused.
  too_short.resize(60);
  uint32_t short_id = builder.addRecord(kvw::TYPE_BANK, too_short);
  const std::string path = tmp.file(kvw::bankFileName());
  kvw::writeFile(path, builder.finish());

  // No level is given, so the default applies. The good first record must leave no line, which is
  // why the expected lines begin with the second.
  kvtest::RunResult result = kvtest::runKvcheck({tmp.path()}, tmp.path());
  EXPECT_EQ(result.status, 1);
  // At listing level 4 a record's line reaches the file only when an error
  // follows it.
  EXPECT_EQ(linesWith(result.out, {"    Data scan: bank", "ERROR"}),
            (Lines{
                "    Data scan: bank 12345  " + pad("Southern Bank", 30),
                "ERROR DATA0000: " + path + " " + recordText(bad_id) + ", bank data (BK_DETS) - bank sort code.",
                "    Data scan: bank 654321 " + pad("Eastern Bank", 30),
                "ERROR DATA1001: " + path + " " + recordText(short_id) + ", bank data (BK_DETS) - bad record size.",
            }));
}

TEST_F(RecordsE2E, ConfigurationRecordLengths) {
  struct Case {
    size_t size;
    const char* error;  // null: no error
  };
  const Case cases[] = {
      {354, "bad record size"},
      {355, nullptr},
      {256, nullptr},
      {512, nullptr},
      {555, "disk drive for BACS"},
  };
  for (const Case& c : cases) {
    kvtest::TempDir dir;
    // Sizes other than 555 start from the 256-byte record and are filled up with blanks. That 355
    // and 512 pass shows that the blanks raise no error, while the 555-byte record has its first
    // byte damaged to show that its fields are checked.
    std::vector<uint8_t> record = kvw::configRecord(c.size == 555 ? 555 : 256);
    record.resize(c.size, ' ');
    if (c.size == 555) record[0] = 'C';
    kvw::DataFileBuilder builder;
    // The 355-byte record goes in through addLongRecord and the others through addRecord, so both
    // ways of storing a record are read back.
    uint32_t id = c.size == 355 ? builder.addLongRecord(kvw::TYPE_CONFIG, record)
                                : builder.addRecord(kvw::TYPE_CONFIG, record);
    const std::string path = dir.file(kvw::configFileName());
    kvw::writeFile(path, builder.finish());

    kvtest::RunResult result = kvtest::runKvcheck({dir.path()}, dir.path());
    Lines expected;
    // A wrong size is error 1001 and the damaged drive is error 19. Without an expected error the
    // list stays empty and the exit status must be 0.
    if (c.error != nullptr) {
      expected.push_back("ERROR DATA" + std::string(c.size == 354 ? "1001" : "0019") + ": " + path + " " +
                         recordText(id) + ", configuration data (CONFIG_DETS) - " + c.error + ".");
    }
    EXPECT_EQ(linesWith(result.out, {"ERROR"}), expected) << c.size;
    EXPECT_EQ(result.status, c.error != nullptr ? 1 : 0) << c.size;
  }
}

TEST_F(RecordsE2E, DefaultPayslipHeadingsRecordOutsideAPayrollYearFile) {
  // A bank file holding a default-coded record for payslip headings, stored
  // unexpanded: its contents after the inner type word are the first 3410
  // bytes of the built-in default, two short of it. The comparison must
  // stay inside the record and find it different.
  kvw::DataFileBuilder builder;
  std::vector<uint8_t> headings = kvw::defaultPayslipHeadings();
  // These 4 bytes and the 3410 that follow make 3414, while the listing shows 3412: the type word
  // and the contents. That happens to equal the length of the built-in default, so a comparison
  // going by the listed size would read two bytes too many.
  std::vector<uint8_t> stored = {0, 0, 0x07, 0x01};
  stored.insert(stored.end(), headings.begin(), headings.begin() + 3410);
  uint32_t id = builder.addRecord(kvw::TYPE_DEFREC, stored);
  const std::string path = tmp.file(kvw::bankFileName());
  kvw::writeFile(path, builder.finish());

  kvtest::RunResult result = kvtest::runKvcheck({"-l5", tmp.path()}, tmp.path());
  EXPECT_EQ(result.status, 1) << result.err;
  EXPECT_EQ(linesWith(result.out, {"    Data " + recordText(id), "ERROR"}),
            (Lines{
                "    Data " + recordText(id) + ", 3412: default archive record",
                "ERROR DATA1002: " + path + " " + recordText(id) +
                    ", default record (archive) - invalid default record.",
            }));
}

TEST_F(RecordsE2E, PayrollYearRecordsAtListingLevelFive) {
  kvw::writeFile(tmp.file(kvw::companyFileName(1)), kvw::companyFile(kvw::companyRecord("Acme Ltd")));
  kvw::PayrollYearSpec payroll;
  // One archive for each of two employees gives the two archives counted at the end.
  payroll.employees = 2;
  payroll.archives = 1;
  payroll.payslip_runs = 1;
  payroll.fault = kvw::PayrollFault::field;  // one employee's clock text runs on
  kvw::PayrollYearFile file = kvw::payrollYearFile(payroll);
  const std::string path = tmp.file(kvw::payrollYearFileName(1, payroll.tax_year));
  kvw::writeFile(path, file.bytes);

  kvtest::RunResult result = kvtest::runKvcheck({"-l5", tmp.path()}, tmp.path());
  EXPECT_EQ(result.status, 1);
  // The payroll year file's part of the listing.
  size_t section = result.out.find("  Checking company 1 payroll files");
  // This has to stop the test, since substr throws when given npos.
  ASSERT_NE(section, std::string::npos) << result.out;
  Lines lines = linesWith(result.out.substr(section), {"    Data @", "ERROR"});
  // Gives an iterator into `lines`, so that the caller can also look at the line after it. It is
  // the end iterator when the record was not listed, and has to be compared with that before it is
  // used.
  auto line_of = [&lines](uint32_t id) {
    std::string start = "    Data " + recordText(id) + ", ";
    return std::find_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(start, 0) == 0; });
  };

  // The file's default records match the built-in ones.
  auto default_employee = line_of(file.default_employee);
  ASSERT_NE(default_employee, lines.end());
  EXPECT_EQ(*default_employee, "    Data " + recordText(file.default_employee) + ", 2914: default employee record");
  auto default_headings = line_of(file.default_headings);
  ASSERT_NE(default_headings, lines.end());
  EXPECT_EQ(*default_headings, "    Data " + recordText(file.default_headings) + ", 3412: default archive record");
  auto details = line_of(file.pay_details);
  ASSERT_NE(details, lines.end());
  EXPECT_EQ(*details, "    Data " + recordText(file.pay_details) + ", 4131: payroll details, PY_DETS");

  // The damaged employee is listed and reported, and is the only error.
  auto damaged = line_of(file.damaged_record);
  ASSERT_NE(damaged, lines.end());
  EXPECT_EQ(damaged->rfind("    Data " + recordText(file.damaged_record) + ", 2914: employee ", 0), 0u) << *damaged;
  // Only record lines and errors were kept, so the error must be the very next entry. The check
  // for the end comes first because the damaged record could be the last line.
  ASSERT_NE(damaged + 1, lines.end());
  EXPECT_EQ(*(damaged + 1),
            "ERROR DATA0042: " + path + " " + recordText(file.damaged_record) + ", employee data (EMP_REC) - clock.");
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.rfind("ERROR", 0) == 0; }),
            1);
  // Every employee and archive record was handed over and counted.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.find(", 2914: employee ") != std::string::npos; }),
            2);
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.find(", 2914: archive ") != std::string::npos; }),
            2);
  EXPECT_NE(result.out.find("    Data scan: 2 employees, 2 archives read, "), std::string::npos);
}

}  // namespace

TEST_F(RecordsE2E, LongRecordSizeIsTheLastPieceRead) {
  // A 555-byte configuration record in two pieces whose size fields
  // disagree: the size that counts is the one of the piece read last.
  struct Case {
    uint16_t first, second;  // the pieces' size fields
    const char* listed;
    bool error;
  };
  const Case cases[] = {
      {555, 600, "600", true},
      {600, 555, "555", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.first) + " then " + std::to_string(c.second));
    kvtest::TempDir dir;
    kvw::DataFileBuilder builder;
    const uint32_t id = builder.addLongRecord(kvw::TYPE_CONFIG, kvw::configRecord(555));
    std::vector<uint8_t> file = builder.finish();
    const uint32_t page_size = 512;
    // The data of a piece follows a header of 14 bytes. Within it, the size is the two bytes at +4
    // and the id of the next piece the four bytes at +10, both low byte first.
    const size_t first = kvw::recordDataOffset(file, page_size, id) - 14;
    // The top byte is made unsigned before the shift, as a value of 128 or more would not fit an
    // int when moved up by 24 bits.
    const uint32_t next = uint32_t(file[first + 10] | file[first + 11] << 8 | file[first + 12] << 16 |
                                   uint32_t(file[first + 13]) << 24);
    // Zero in the low 24 bits means that no piece follows. The offset of the second piece would
    // then mean nothing, so the test stops.
    ASSERT_NE(next & 0xFFFFFF, 0u) << "the record is in one piece";
    const size_t second = kvw::recordDataOffset(file, page_size, next) - 14;
    // Only the size fields change, while the pieces keep their data. For example, 600 is 0x0258
    // and is written as 0x58, 0x02.
    kvw::patchBytes(file, page_size, first + 4, {uint8_t(c.first), uint8_t(c.first >> 8)});
    kvw::patchBytes(file, page_size, second + 4, {uint8_t(c.second), uint8_t(c.second >> 8)});
    const std::string path = dir.file(kvw::configFileName());
    kvw::writeFile(path, file);

    kvtest::RunResult result = kvtest::runKvcheck({"-l5", dir.path()}, dir.path());
    // The two cases mirror each other, so taking the first piece's size would fail both: 555 then
    // 600 would pass as 555, and 600 then 555 would be refused.
    Lines expected = {"    Data " + recordText(id) + ", " + c.listed + ": configuration data, CONFIG_DETS"};
    if (c.error)
      expected.push_back("ERROR DATA1001: " + path + " " + recordText(id) +
                         ", configuration data (CONFIG_DETS) - bad record size.");
    EXPECT_EQ(linesWith(result.out, {"    Data " + recordText(id), "ERROR"}), expected) << result.out;
    EXPECT_EQ(result.status, c.error ? 1 : 0);
  }
}
