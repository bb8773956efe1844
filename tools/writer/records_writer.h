// Contents of the payroll system's small record kinds (system,
// configuration, company, bank, payroll parameters), valid in every field
// that is checked, and whole data files holding them. Damaged records are
// made by storing chosen values at the field offsets named here (put16,
// putText and so on from writer.h) before the record is added to a file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kvw {

// Record types.
constexpr uint16_t TYPE_SYSTEM = 0x0101;
constexpr uint16_t TYPE_CONFIG = 0x0102;
constexpr uint16_t TYPE_COMPANY = 0x0103;
constexpr uint16_t TYPE_BANK = 0x0104;
constexpr uint16_t TYPE_EMPLOYEE = 0x0105;
constexpr uint16_t TYPE_ARCHIVE = 0x0106;
constexpr uint16_t TYPE_PAYSLIP_HEADINGS = 0x0107;
constexpr uint16_t TYPE_PYPARAM = 0x0108;
constexpr uint16_t TYPE_PYDETS = 0x0109;
constexpr uint16_t TYPE_TABLE = 0x7F01;
constexpr uint16_t TYPE_INDEXHEADER = 0x7F02;
constexpr uint16_t TYPE_DEFREC = 0x7F03;

// Special id of the company details record of a company file.
constexpr uint32_t SPECIAL_COMPANY = 0x103;

// System details: five layouts, told apart by the stored size.
enum class SystemLayout { A, B, C, D, E };
size_t systemRecordSize(SystemLayout layout);  // 12, 13, 57, 59, 118
namespace system_field {
constexpr size_t VOLUME_SERIAL = 0;   // i32, at most 999999
constexpr size_t BUREAU_NUMBER = 4;   // text(6)
constexpr size_t PAYSLIP_STYLE = 11;  // A: 'A'..'Z'; B, C: 'A'..'P'; D, E: 0..15
constexpr size_t LINK_TYPE = 12;      // 'A'..'C'
constexpr size_t IMPORT_FILE = 13;    // text(30)
constexpr size_t IMPORT_LAYOUT = 48;  // i16, 0..699
constexpr size_t P14_PRINTER = 54;    // i16, 0..3
constexpr size_t P14_ORIENTATION = 56;  // 'P' or 'L'
constexpr size_t BUREAU_NAME = 59;    // text(50)
}  // namespace system_field
std::vector<uint8_t> systemRecord(SystemLayout layout);

// Configuration details: 555 bytes are checked; 256, 355 and 512 bytes are
// other layouts, not checked (their contents here are blanks).
namespace config_field {
constexpr size_t DRIVE_BACS = 0;         // 'A' or 'B'
constexpr size_t DRIVE_YEAR_END = 1;     // 'A'..'Z' or '*'
constexpr size_t DRIVE_MAINTENANCE = 2;  // 'A'..'Z'
constexpr size_t DATA_PATH = 3;          // text(30)
constexpr size_t SPOOL_PATH = 34;        // text(30)
constexpr size_t BACS_LINK_FILE = 65;    // text(30)
constexpr size_t NOMINAL_LINK_FILE = 96; // text(30)
constexpr size_t LAST_DATE = 127;        // day, month, year (u16 each)
constexpr size_t LAST_COMPANY = 133;     // i16, 1..999
constexpr size_t PRINTER_BLOCK[3] = {135, 275, 415};
// Offsets inside a printer block.
constexpr size_t PRINTER_LOCATION = 0;   // text(30)
constexpr size_t PRINTER_INIT = 31;      // at most 19 characters, NUL-ended
constexpr size_t PRINTER_PAGE_STOP = 50; // u16, 0 or 1
constexpr size_t PRINTER_LINE_FEEDS = 52;  // u16, 0 or 1
constexpr size_t PRINTER_FORM_FEED = 54;   // u16, 0 or 1
constexpr size_t PRINTER_LINES = 56;       // i16, 1..999
constexpr size_t PRINTER_SPACING = 58;     // u16, 1
constexpr size_t PRINTER_MARGIN = 60;      // u16, 0
}  // namespace config_field
std::vector<uint8_t> configRecord(size_t size = 555);

// Company details, 931 bytes.
namespace company_field {
constexpr size_t NAME = 0;             // text(35)
constexpr size_t ADDRESS1 = 36;        // text(35)
constexpr size_t ADDRESS2 = 72;        // text(30)
constexpr size_t ADDRESS3 = 103;       // text(30)
constexpr size_t ADDRESS4 = 134;       // text(30)
constexpr size_t ADDRESS5 = 165;       // text(9)
constexpr size_t PHONE = 175;          // text(18)
constexpr size_t FAX = 194;            // text(18)
constexpr size_t GROUP_NAME = 213;     // text(35), or the two autopay references
constexpr size_t AUTOPAY_REF1 = 213;   // text(12)
constexpr size_t AUTOPAY_REF2 = 226;   // text(12)
constexpr size_t REPORT_WIDTH = 249;   // u16: 80, 132, 32, or a letter in the low byte
constexpr size_t PASSWORDS[4] = {251, 260, 269, 278};  // text(8) each
constexpr size_t SORT_CODE = 287;      // text(6)
constexpr size_t ACCOUNT_NUMBER = 294; // text(10)
constexpr size_t ACCOUNT_NAME = 305;   // text(25)
constexpr size_t REPORT_IDS = 331;     // 300 x i16, 1..999
constexpr size_t REPORT_ID_COUNT = 300;
constexpr size_t SIZE = 931;
}  // namespace company_field
std::vector<uint8_t> companyRecord(std::string_view name);

// Bank list entry, 74 bytes.
namespace bank_field {
constexpr size_t SORT_CODE = 0;  // text(6)
constexpr size_t NAME = 7;       // text(30)
constexpr size_t BRANCH = 38;    // text(35)
constexpr size_t SIZE = 74;
}  // namespace bank_field
std::vector<uint8_t> bankRecord(std::string_view sort_code, std::string_view name, std::string_view branch);

// Payroll parameters: the employee ID base offset (u32, at most 0xF0FFFFFF).
std::vector<uint8_t> payrollParameters(uint32_t base_offset = 0);

// A record of any type, for files that hold records their kind does not
// usually hold.
struct TypedRecord {
  uint16_t type = 0;
  std::vector<uint8_t> data;
};

// Whole data files (page size 512 unless given): the configuration file
// with one configuration record, the system file with one system record,
// the bank file with its bank records, and a company file whose company
// details record is its special record 0x103; each followed by the `extra`
// records, in their order.
std::vector<uint8_t> configFile(const std::vector<uint8_t>& config_record, uint32_t page_size = 512,
                                const std::vector<TypedRecord>& extra = {});
std::vector<uint8_t> systemFile(const std::vector<uint8_t>& system_record, uint32_t page_size = 512,
                                const std::vector<TypedRecord>& extra = {});
std::vector<uint8_t> bankFile(const std::vector<std::vector<uint8_t>>& bank_records, uint32_t page_size = 512,
                              const std::vector<TypedRecord>& extra = {});
std::vector<uint8_t> companyFile(const std::vector<uint8_t>& company_record, uint32_t page_size = 512,
                                 const std::vector<TypedRecord>& extra = {});

// The payroll system's file names: kvconfig.dat, kvsystem.dat, kvbanks.dat,
// kcNNNcpy.dat and kcNNNyYY.dat (tax year 92..123, written as its last two
// digits).
std::string configFileName();
std::string systemFileName();
std::string bankFileName();
std::string companyFileName(uint32_t company);
std::string payrollYearFileName(uint32_t company, uint32_t tax_year);

}  // namespace kvw
