/*
 * Builds sample payroll records as byte vectors and wraps finished records into whole data files.
 * The record functions mostly start from a zeroed buffer of the exact stored size and write
 * plausible values at named offsets, so bytes not written stay zero. The file functions take those
 * bytes as they are, without checking their size or content, put them into a DataFileBuilder and
 * end through one shared helper that appends extra records and finishes the file. The file name
 * functions stand apart and touch no data.
 */
#include "tools/writer/records_writer.h"

#include <cstdio>
#include <stdexcept>

#include "tools/writer/writer.h"

namespace kvw {

size_t systemRecordSize(SystemLayout layout) {
  switch (layout) {
    case SystemLayout::A: return 12;
    case SystemLayout::B: return 13;
    case SystemLayout::C: return 57;
    case SystemLayout::D: return 59;
    case SystemLayout::E: return 118;
  }
  // Reached only when a value outside the five enumerators was cast to SystemLayout.
  throw std::invalid_argument("system layout");
}

// Fields are filled in order of offset, and each early return ends the record at its layout's last
// filled field. Layout A has 12 bytes, so writing LINK_TYPE at offset 12 would already run past
// its end.
std::vector<uint8_t> systemRecord(SystemLayout layout) {
  using namespace system_field;
  std::vector<uint8_t> r(systemRecordSize(layout), 0);
  put32(r, VOLUME_SERIAL, 123456);
  putText(r, BUREAU_NUMBER, "B00042", 6);
  // The same byte holds a letter in layouts A to C but a small number in D and E, so 7 here is the
  // value 7, not the character '7'.
  switch (layout) {
    case SystemLayout::A: r[PAYSLIP_STYLE] = 'S'; break;
    case SystemLayout::B:
    case SystemLayout::C: r[PAYSLIP_STYLE] = 'C'; break;
    case SystemLayout::D:
    case SystemLayout::E: r[PAYSLIP_STYLE] = 7; break;
  }
  if (layout == SystemLayout::A) return r;
  r[LINK_TYPE] = 'B';
  if (layout == SystemLayout::B) return r;
  putText(r, IMPORT_FILE, "IMPORT.TXT", 30);
  put16(r, IMPORT_LAYOUT, 12);
  if (layout == SystemLayout::C) return r;
  put16(r, P14_PRINTER, 2);
  r[P14_ORIENTATION] = 'L';
  if (layout == SystemLayout::D) return r;
  putText(r, BUREAU_NAME, "Northgate Payroll Bureau", 50);
  return r;
}

std::vector<uint8_t> configRecord(size_t size) {
  using namespace config_field;
  // Only the 555-byte layout gets real fields; the three other known sizes come back as blanks,
  // and any other size throws.
  if (size != 555) {
    if (size != 256 && size != 355 && size != 512) throw std::invalid_argument("configuration record size");
    return std::vector<uint8_t>(size, ' ');
  }
  std::vector<uint8_t> r(555, 0);
  r[DRIVE_BACS] = 'A';
  r[DRIVE_YEAR_END] = '*';
  r[DRIVE_MAINTENANCE] = 'C';
  putText(r, DATA_PATH, "C:\\PAY", 30);
  putText(r, SPOOL_PATH, "C:\\PAY\\SPOOL", 30);
  putText(r, BACS_LINK_FILE, "BACS.LNK", 30);
  putText(r, NOMINAL_LINK_FILE, "NOMINAL.LNK", 30);
  put16(r, LAST_DATE, 14);
  put16(r, LAST_DATE + 2, 3);
  put16(r, LAST_DATE + 4, 2010);
  put16(r, LAST_COMPANY, 5);
  const char* locations[3] = {"LPT1", "LPT2", "\\\\OFFICE\\LASER"};
  // The blocks start 140 bytes apart, so the third runs from 415 to the record's end at 555.
  for (int i = 0; i < 3; ++i) {
    size_t b = PRINTER_BLOCK[i];
    putText(r, b + PRINTER_LOCATION, locations[i], 30);
    const char init[] = "\x1B@";
    for (size_t k = 0; k < 2; ++k) r[b + PRINTER_INIT + k] = uint8_t(init[k]);
    // The init string has no fixed length: its end is marked by this NUL after the two bytes ESC
    // and '@'.
    r[b + PRINTER_INIT + 2] = 0;
    put16(r, b + PRINTER_PAGE_STOP, 0);
    put16(r, b + PRINTER_LINE_FEEDS, 1);
    put16(r, b + PRINTER_FORM_FEED, 0);
    put16(r, b + PRINTER_LINES, 66);
    put16(r, b + PRINTER_SPACING, 1);
    put16(r, b + PRINTER_MARGIN, 0);
  }
  return r;
}

std::vector<uint8_t> companyRecord(std::string_view name) {
  using namespace company_field;
  std::vector<uint8_t> r(SIZE, 0);
  putText(r, NAME, name, 35);
  putText(r, ADDRESS1, "Unit 4, Riverside Works", 35);
  putText(r, ADDRESS2, "Mill Lane", 30);
  putText(r, ADDRESS3, "Hexford", 30);
  putText(r, ADDRESS4, "Wessex", 30);
  putText(r, ADDRESS5, "HX4 2QP", 9);
  putText(r, PHONE, "01632 960123", 18);
  putText(r, FAX, "01632 960124", 18);
  // The two references share the space of GROUP_NAME, which also starts at 213, so a record holds
  // one form or the other.
  putText(r, AUTOPAY_REF1, "AP1", 12);
  putText(r, AUTOPAY_REF2, "", 12);
  put16(r, REPORT_WIDTH, 132);
  for (size_t at : PASSWORDS) putText(r, at, "", 8);
  putText(r, SORT_CODE, "401234", 6);
  putText(r, ACCOUNT_NUMBER, "12345678", 10);
  // The account name field is ten characters narrower than the company name field, so the name is
  // cut to 25 first; a shorter name passes whole.
  putText(r, ACCOUNT_NAME, name.substr(0, 25), 25);
  // Gives the identifiers 1 to 300 in order. The remainder would keep them within 1 to 999 if the
  // count grew. The 300 two-byte entries from offset 331 end exactly at 931, the record size.
  for (size_t i = 0; i < REPORT_ID_COUNT; ++i) put16(r, REPORT_IDS + 2 * i, uint16_t(1 + i % 999));
  return r;
}

std::vector<uint8_t> bankRecord(std::string_view sort_code, std::string_view name, std::string_view branch) {
  using namespace bank_field;
  std::vector<uint8_t> r(SIZE, 0);
  putText(r, SORT_CODE, sort_code, 6);
  putText(r, NAME, name, 30);
  putText(r, BRANCH, branch, 35);
  return r;
}

std::vector<uint8_t> payrollParameters(uint32_t base_offset) {
  std::vector<uint8_t> r(16, 0);
  put32(r, 0, base_offset);
  return r;
}

namespace {
// The last step of each file function: extras go in after the main records, and finish() comes
// once everything has been added.
std::vector<uint8_t> finishWith(DataFileBuilder& b, const std::vector<TypedRecord>& extra) {
  for (const TypedRecord& r : extra) b.addRecord(r.type, r.data);
  return b.finish();
}
}  // namespace

std::vector<uint8_t> configFile(const std::vector<uint8_t>& config_record, uint32_t page_size,
                                const std::vector<TypedRecord>& extra) {
  DataFileBuilder b(page_size);
  // The 355-byte layout is accepted at that exact size only, which a short
  // record padded to its slot cannot give.
  if (config_record.size() == 355) b.addLongRecord(TYPE_CONFIG, config_record);
  else b.addRecord(TYPE_CONFIG, config_record);
  return finishWith(b, extra);
}

std::vector<uint8_t> systemFile(const std::vector<uint8_t>& system_record, uint32_t page_size,
                                const std::vector<TypedRecord>& extra) {
  DataFileBuilder b(page_size);
  b.addRecord(TYPE_SYSTEM, system_record);
  return finishWith(b, extra);
}

std::vector<uint8_t> bankFile(const std::vector<std::vector<uint8_t>>& bank_records, uint32_t page_size,
                              const std::vector<TypedRecord>& extra) {
  DataFileBuilder b(page_size);
  for (const auto& r : bank_records) b.addRecord(TYPE_BANK, r);
  return finishWith(b, extra);
}

std::vector<uint8_t> companyFile(const std::vector<uint8_t>& company_record, uint32_t page_size,
                                 const std::vector<TypedRecord>& extra) {
  DataFileBuilder b(page_size);
  // The record has to be added first, because the value addRecord returns is what the special id
  // is set to.
  b.setSpecial(SPECIAL_COMPANY, b.addRecord(TYPE_COMPANY, company_record));
  return finishWith(b, extra);
}

std::string configFileName() { return "kvconfig.dat"; }
std::string systemFileName() { return "kvsystem.dat"; }
std::string bankFileName() { return "kvbanks.dat"; }

std::string companyFileName(uint32_t company) {
  // The limit keeps the number to three digits, so company 7 gives kc007cpy.dat and the name fits
  // the buffer.
  if (company < 1 || company > 999) throw std::invalid_argument("company number 1 to 999");
  char name[16];
  std::snprintf(name, sizeof name, "kc%03ucpy.dat", company);
  return name;
}

std::string payrollYearFileName(uint32_t company, uint32_t tax_year) {
  if (company < 1 || company > 999) throw std::invalid_argument("company number 1 to 999");
  if (tax_year < 92 || tax_year > 123) throw std::invalid_argument("tax year 92 to 123");
  char name[16];
  // Two digits stay unambiguous because the range spans under 100 years: 92 to 99 keep their
  // digits, 100 gives 00, 111 gives 11 and 123 gives 23.
  std::snprintf(name, sizeof name, "kc%03uy%02u.dat", company, tax_year % 100);
  return name;
}

}  // namespace kvw
