// The data scan's dispatch: names each record type, lists every record on
// the outputs, runs the validator of its kind and reports the first field
// error; compares default records with the built-in defaults.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/error_notes.h"
#include "core/output.h"
#include "core/run_state.h"
#include "platform/platform.h"
#include "records/listing_text.h"
#include "records/validators.h"

namespace kv {

namespace {

// Names held in the entries, not pointed to, so that the table is
// read-only data.
struct TypeName {
  uint32_t code;
  char name[12];
};

constexpr TypeName TYPE_NAMES[] = {
    {REC_SYSTEM, "SYSTEM"},   {REC_CONFIG, "CONFIG"},       {REC_COMPANY, "COMPANY"},
    {REC_BK_DETS, "BK_DETS"}, {REC_EMP_REC, "EMP_REC"},     {REC_PYARCHIVE, "PYARCHIVE"},
    {REC_CDPYARC, "CDPYARC"}, {REC_PYPARAM, "PYPARAM"},     {REC_PYDETS, "PYDETS"},
    {REC_TABLE, "TABLE"},     {REC_INDEXHEADER, "INDEXHEADER"}, {REC_DEFREC, "DEFREC"},
    {0xFFFFFFFF, "<unknown>"},
};

unsigned long pageOf(uint32_t record_id) { return record_id & 0xFFFFFF; }
unsigned long slotOf(uint32_t record_id) { return record_id >> 24; }

// A text field of the record for a listing line: its characters up to the
// NUL, at most `max` of them, and never past the end of the record. Shown
// with "%.*s" and its length, as the text holds no NUL.
std::string_view listingText(Bytes data, size_t offset, size_t max) {
  const std::string_view text = fieldText(fieldAt(data, offset, max));
  return text.empty() ? std::string_view("") : text;
}

// The letter of a pay interval 0 to 3; '?' for any other value (the
// record's own check reports it).
char payIntervalLetter(int16_t interval) {
  return interval >= 0 && interval <= 3 ? "MFMW"[interval] : '?';
}

// Signed 16-bit fields are shown as the unsigned conversion of their value.
unsigned shownI16(int16_t value) { return unsigned(int(value)); }

// The listing text of an employee or archive record.
void employeeListing(uint32_t type, Bytes record, ListingText& line) {
  const std::string_view code = listingText(record, 0, 6), name = listingText(record, 27, record.size());
  if (type == REC_EMP_REC) {
    line.text("employee ").number(u32(record, 7)).letter(' ').padded(code, 6).text("  ").text(name);
    return;
  }
  line.text("archive ").number(u32(record, 7)).letter(' ').letter(payIntervalLetter(i16(record, 15)));
  line.number(shownI16(i16(record, 17))).text(" (").number(shownI16(i16(record, 23))).text(") ");
  line.padded(code, 6).letter(' ').text(name);
}

// The record bytes a listing line can show: its text is cut to LINE_SIZE - 1
// characters, and the name, the last thing on it, starts at offset 27.
constexpr size_t LISTED_BYTES = 27 + LINE_SIZE - 1;
// The payload of a listing line made later: the record type, then the
// record's first bytes.
constexpr size_t LISTING_PAYLOAD = 4 + LISTED_BYTES;
static_assert(LISTING_PAYLOAD <= PENDING_PAYLOAD);

size_t makeEmployeeListing(const uint8_t* payload, size_t payload_len, char (&text)[LINE_SIZE]) {
  if (payload_len < 4) return 0;
  const uint32_t type = u32(Bytes(payload, payload_len), 0);
  ListingText line;
  employeeListing(type, Bytes(payload + 4, payload_len - 4), line);
  const std::string_view made = line.view().substr(0, LINE_SIZE - 1);
  std::memcpy(text, made.data(), made.size());
  return made.size();
}

// Journals name the maker by this code, in every process of the program.
constexpr unsigned EMPLOYEE_LISTING_CODE = 1;

// Lists an employee or archive record: its line is made only where it is
// shown, unless its texts hold a line end (the line then ends there, as
// written at once).
void listEmployee(RunState& run, uint32_t type, Bytes record, std::string_view long_prefix) {
  const ListedText name = listedText(record, 27, record.size());
  if (!listedText(record, 0, 6).line_end && !name.line_end) {
    uint8_t payload[LISTING_PAYLOAD];
    // The record up to the name's end (its NUL included): all the line shows.
    const size_t kept = std::min({record.size(), 27 + name.size + 1, LISTED_BYTES});
    for (size_t k = 0; k < 4; ++k) payload[k] = uint8_t(type >> (8 * k));
    copyBytes(payload + 4, record.data(), kept);
    printListingLine(run, long_prefix, "    Data scan: ", makeEmployeeListing, payload, 4 + kept);
    return;
  }
  printEither(run, 5, 5, long_prefix, 2, "    Data scan: ");
  ListingText line;
  employeeListing(type, record, line);
  printTextAt2(run, line.view());
  endProgress(run, 5);
}

}  // namespace

void registerRecordTextMakers(RunState& run) { registerTextMaker(run, EMPLOYEE_LISTING_CODE, makeEmployeeListing); }

const char* recordTypeName(uint32_t type) {
  const TypeName* entry = TYPE_NAMES;
  while (entry->code != type && entry->code != 0xFFFFFFFF) ++entry;
  return entry->name;
}

int checkDefaultRecord(RunState& run, uint32_t record_id, uint32_t for_type, Bytes contents) {
  const char* label = for_type == REC_EMP_REC   ? "employee"
                      : for_type == REC_CDPYARC ? "archive"
                                                : recordTypeName(for_type);
  printAt2(run, "default %s record", label);
  endProgress(run, 5);

  uint32_t code = 0;
  if (for_type == REC_EMP_REC) {
    // Employee records of older files are shorter; their default record is
    // compared with the start of the built-in default.
    uint32_t compared = 0;
    switch (fileEmployeeSize(run)) {
      case 2248:
      case 2352:
      case 2802:
      case 2878:
      case 2890:
      case 2894:
        compared = 2248;
        break;
      case EMPLOYEE_RECORD_SIZE:
        compared = EMPLOYEE_RECORD_SIZE;
        break;
      default:
        code = ERR_INVALID_DEFAULT_SIZE;
        break;
    }
    if (code == 0) {
      auto builtin = defaultEmployeeRecord();
      if (contents.size() >= compared && std::equal(builtin.begin(), builtin.begin() + compared, contents.begin())) {
        return 0;
      }
      code = ERR_INVALID_DEFAULT_RECORD;
    }
  } else if (for_type == REC_CDPYARC) {
    auto builtin = defaultPayslipHeadingsRecord();
    if (contents.size() < builtin.size() || !std::equal(builtin.begin(), builtin.end(), contents.begin())) {
      code = ERR_INVALID_DEFAULT_RECORD;
    } else {
      FieldError error = checkPayslipHeadings(contents);
      if (!error) return 0;
      code = *error;
    }
  } else {
    return 0;
  }

  setErrorRecord(run, record_id);
  reportError(run, code, "@%06lX:%02lX, default record (%s) - %s", pageOf(record_id), slotOf(record_id), label,
              fieldErrorText(code));
  return int(code);
}

int checkRecordData(RunState& run, uint32_t record_id, uint32_t record_type, const uint8_t* data,
                    uint32_t length, const EmployeeChanges* changes, uint64_t* passes, EmployeeCheckMemo* memo) {
  Bytes record = data != nullptr ? Bytes(data, length) : Bytes();
  unsigned long page = pageOf(record_id);
  unsigned long slot = slotOf(record_id);

  // The long prefix is shown only where the listing or the verbosity
  // reaches level 5; elsewhere it is not formatted.
  char long_text[64];
  std::string_view long_prefix;
  if (run.options.verbosity >= 5 || run.options.listing_level >= 5) {
    const int made =
        std::snprintf(long_text, sizeof long_text, "    Data @%06lX:%02lX, %u: ", page, slot, unsigned(length));
    long_prefix = std::string_view(long_text, made > 0 ? std::min<size_t>(size_t(made), sizeof long_text - 1) : 0);
  }
  if (record_type == REC_EMP_REC || record_type == REC_PYARCHIVE) {
    if (record_type == REC_EMP_REC) {
      ++run.employee_count;
    } else {
      ++run.archive_count;
    }
    listEmployee(run, record_type, record, long_prefix);
    FieldError error;
    const uint32_t tax_year = recordsTaxYear(run);
    if (changes) {
      error = checkEmployeeRecordChanged(record, tax_year, *changes, passes);
    } else if (memo) {
      error = checkEmployeeRecord(*memo, record, tax_year, passes);
    } else {
      EmployeeCheckMemo own;
      error = checkEmployeeRecord(own, record, tax_year, passes);
    }
    if (error) {
      setErrorRecord(run, record_id);
      setErrorEmployee(run, listingText(record, 0, 6), u32(record, 7));
      if (record_type == REC_PYARCHIVE)
        setErrorPayRun(run, payIntervalLetter(i16(record, 15)), shownI16(i16(record, 17)));
      reportError(run, *error, "@%06lX:%02lX, %s - %s", page, slot,
                  record_type == REC_EMP_REC ? "employee data (EMP_REC)" : "archive data (EMP_REC)",
                  fieldErrorText(*error));
    }
    return 0;
  }
  printEither(run, 5, 5, long_prefix, 2, "    Data scan: ");

  if (record_type == REC_DEFREC) {
    // The default record's data begins with the type it is for; an
    // expanded default employee or payslip headings record follows it with
    // `length` bytes.
    uint16_t for_type = u16(record, 0);
    Bytes contents;
    if (record.size() >= 2 && (for_type == REC_EMP_REC || for_type == REC_CDPYARC)) {
      contents = Bytes(data + 2, length);
    }
    checkDefaultRecord(run, record_id, for_type, contents);
    return 0;
  }

  FieldError error;
  const char* kind = nullptr;  // the record kind named in its error messages
  switch (record_type) {
    case REC_SYSTEM:
      printAt2(run, "system data, SYS_DETS");
      endProgress(run, 5);
      error = checkSystemRecord(record);
      kind = "system data (SYS_DETS)";
      break;
    case REC_CONFIG:
      printAt2(run, "configuration data, CONFIG_DETS");
      endProgress(run, 5);
      error = checkConfigRecord(record);
      kind = "configuration data (CONFIG_DETS)";
      break;
    case REC_COMPANY:
      printAt2(run, "company data, P1DETS");
      endProgress(run, 5);
      error = checkCompanyRecord(record);
      kind = "company data (P1DETS)";
      break;
    case REC_BK_DETS:
      {
        const std::string_view code = listingText(record, 0, 6), name = listingText(record, 7, 30);
        ListingText line;
        line.text("bank ").padded(code, 6).letter(' ').text(name);
        printTextAt2(run, line.view());
      }
      endProgress(run, 5);
      error = checkBankRecord(record);
      kind = "bank data (BK_DETS)";
      break;
    case REC_CDPYARC:
      ++run.payslip_headings_count;
      {
        ListingText line;
        line.text("payslip headings, run ").letter(payIntervalLetter(i16(record, 0))).number(shownI16(i16(record, 2)));
        printTextAt2(run, line.view());
      }
      endProgress(run, 5);
      error = checkPayslipHeadings(record);
      kind = "payslip headings data (CDPYARC)";
      break;
    case REC_PYPARAM:
      printAt2(run, "%s", recordTypeName(record_type));
      endProgress(run, 5);
      error = checkPayrollParameters(record);
      kind = "internal payroll data (PYPARAM)";
      break;
    case REC_PYDETS:
      run.pay_details_found = true;
      printAt2(run, "payroll details, PY_DETS");
      endProgress(run, 5);
      error = checkPayrollDetails(record);
      kind = "payroll details data (PY_DETS)";
      break;
    default:
      printAt2(run, "%s", recordTypeName(record_type));
      endProgress(run, 5);
      return 0;
  }
  if (error) {
    setErrorRecord(run, record_id);
    reportError(run, *error, "@%06lX:%02lX, %s - %s", page, slot, kind, fieldErrorText(*error));
  }
  return 0;
}

}  // namespace kv
