/*
 * Builds a payroll data file in memory, sound or with one chosen fault planted in it. Each
 * employee, archive and headings record is first laid out at full length on top of a default
 * record. It is then stored as a byte difference from a base, which is the default or, for
 * archives, often the archive before it. The default records themselves are run-length coded and
 * go in ahead of the records that rest on them. payrollYearFile drives all this: it adds records
 * to the builder, gathers keys for the IDs it gets back, alters keys for the key faults, and only
 * then builds the indexes and finishes the bytes.
 */
#include "tools/writer/payroll_writer.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include "tools/writer/index_writer.h"
#include "tools/writer/records_writer.h"
#include "tools/writer/writer.h"

namespace kvw {

namespace {

// Ends a difference code. No entry may begin with this byte, so differenceCode never emits a long
// entry with all skip and count bits set.
constexpr uint8_t DIFF_END = 0xFF;
// A short entry is one byte below 0x80: five bits of skip and two bits holding the count less one,
// hence 31 and 4.
constexpr size_t SHORT_SKIP_MAX = 31, SHORT_COUNT_MAX = 4;
// A long entry is two bytes: the top bit, three high bits of the skip and four bits of count, then
// the low eight bits of the skip. Eleven skip bits reach 2047. The count is stored as it is, so 0
// is possible here and means a skip alone.
constexpr size_t LONG_SKIP_MAX = 2047, LONG_COUNT_MAX = 15;
constexpr size_t STORED_HEADER = 6;  // base slot, flags, 2 unread, CRC

// Low byte first. The caller must make sure that at + 1 lies inside the span.
uint16_t get16(ByteSpan b, size_t at) { return uint16_t(b[at] | (b[at + 1] << 8)); }

// The casts keep the bit pattern, so -1 is stored as 0xFFFF here and as 0xFFFFFFFF in putI32.
void putI16(std::vector<uint8_t>& r, size_t at, int16_t v) { put16(r, at, uint16_t(v)); }
void putI32(std::vector<uint8_t>& r, size_t at, int32_t v) { put32(r, at, uint32_t(v)); }

// A date takes six bytes, as three 16-bit values in the order day, month, year.
void putDate(std::vector<uint8_t>& r, size_t at, uint16_t day, uint16_t month, uint16_t year) {
  put16(r, at, day);
  put16(r, at + 2, month);
  put16(r, at + 4, year);
}

// Length of the run of equal bytes at `at`, at most 255.
size_t runAt(ByteSpan data, size_t at) {
  // The byte at `at` is counted without a look at the size, so `at` must be inside the data. The
  // limit of 255 lets the result fit the one-byte run count.
  size_t n = 1;
  while (at + n < data.size() && n < 255 && data[at + n] == data[at]) ++n;
  return n;
}

}  // namespace

// Writes groups of a literal count, the literals, a run count and, if that count is not 0, the
// repeated byte. "AAAAB" becomes 0, 4, 'A', 1, 'B', 0. A run is coded as such from three bytes on;
// shorter ones stay among the literals. Empty data gives empty code.
std::vector<uint8_t> runLengthCode(ByteSpan data) {
  std::vector<uint8_t> code;
  size_t i = 0;
  while (i < data.size()) {
    // Literals end at 255 bytes, at the end of the data or where a run of three begins. If none
    // are taken, a run must start here, so every turn of the outer loop moves forward.
    size_t start = i;
    while (i < data.size() && i - start < 255 && runAt(data, i) < 3) ++i;
    code.push_back(uint8_t(i - start));
    code.insert(code.end(), data.begin() + std::ptrdiff_t(start), data.begin() + std::ptrdiff_t(i));
    if (i < data.size() && runAt(data, i) >= 3) {
      size_t run = runAt(data, i);
      code.push_back(uint8_t(run));
      code.push_back(data[i]);
      // A run longer than 255 goes on in the next group: 300 equal bytes give a run of 255, then a
      // group with no literals and a run of 45.
      i += run;
    } else {
      // The run count is written even when no run follows, because the decoder expects one after
      // every group of literals.
      code.push_back(0);
    }
  }
  return code;
}

// Reverses runLengthCode and throws std::invalid_argument where a group is cut short. Empty code
// gives empty data.
std::vector<uint8_t> runLengthDecode(ByteSpan code) {
  std::vector<uint8_t> out;
  size_t i = 0;
  while (i < code.size()) {
    size_t n = code[i++];
    // Compared with the bytes left rather than as i + n, before any iterator is formed from the
    // count.
    if (n > code.size() - i) throw std::invalid_argument("literals run past the code");
    out.insert(out.end(), code.begin() + std::ptrdiff_t(i), code.begin() + std::ptrdiff_t(i + n));
    i += n;
    if (i >= code.size()) throw std::invalid_argument("group without its run count");
    size_t r = code[i++];
    if (r) {
      if (i >= code.size()) throw std::invalid_argument("run without its byte");
      out.insert(out.end(), r, code[i++]);
    }
  }
  return out;
}

// Codes the target as entries of "skip equal bytes, then copy these", closed by the end code. Only
// the target's length is compared, so a longer base is allowed, and applyDifferenceCode then
// returns the base's tail unchanged. Two equal records give the end code alone.
std::vector<uint8_t> differenceCode(ByteSpan base, ByteSpan target) {
  if (base.size() < target.size()) throw std::invalid_argument("difference base shorter than target");
  const size_t n = target.size();
  std::vector<uint8_t> code;
  size_t pos = 0;
  // False past the end of the target, so the look-ahead below can ask about bytes beyond it
  // without reading them.
  auto differs = [&](size_t at) { return at < n && base[at] != target[at]; };
  for (;;) {
    size_t d = pos;
    while (d < n && !differs(d)) ++d;
    if (d == n) break;
    // Copy the differing bytes from d, taking in gaps of up to two equal
    // bytes when a difference follows them.
    size_t count = 1;
    // With differences at d and d + 3 only, count goes from 1 straight to 4 and one entry carries
    // both, since a second entry would cost at least a byte of its own. A gap is bridged only
    // while count is 12 or less, so the step of 3 cannot pass 15.
    while (count < LONG_COUNT_MAX && d + count < n) {
      if (differs(d + count)) {
        ++count;
      } else if (count + 2 < LONG_COUNT_MAX && (differs(d + count + 1) || differs(d + count + 2))) {
        count += differs(d + count + 1) ? 2 : 3;
      } else {
        break;
      }
    }
    count = std::min(count, n - d);
    size_t skip = d - pos;
    // A short entry cannot copy nothing, so the pure skip has to be a long one. Its bytes 0xF0
    // 0xFF decode to 7 * 256 + 255 = 2047 with a count of 0.
    while (skip > LONG_SKIP_MAX) {  // a pure skip: the longest one, copying nothing
      code.push_back(uint8_t(0x80 | (7 << 4)));
      code.push_back(0xFF);
      skip -= LONG_SKIP_MAX;
    }
    if (skip <= SHORT_SKIP_MAX && count <= SHORT_COUNT_MAX) {
      // Skip 5 with 3 bytes gives 5 * 4 + 2 = 0x16. The largest value is 0x7F, so the top bit
      // stays free to mark long entries.
      code.push_back(uint8_t((skip << 2) | (count - 1)));
    } else {
      // 0xFF is the end code: the longest skips take at most 14 bytes.
      if ((skip >> 8) == 7 && count == LONG_COUNT_MAX) --count;
      // Skip 300 with 6 bytes gives 0x96 0x2C: 0x80, 1 << 4 and 6 in the first byte, then 300 -
      // 256 = 44.
      code.push_back(uint8_t(0x80 | ((skip >> 8) << 4) | count));
      code.push_back(uint8_t(skip & 0xFF));
    }
    code.insert(code.end(), target.begin() + std::ptrdiff_t(d), target.begin() + std::ptrdiff_t(d + count));
    // If the count was lowered to keep clear of the end code, the byte left out still differs and
    // starts the next entry with a skip of 0.
    pos = d + count;
  }
  code.push_back(DIFF_END);
  return code;
}

// Works on a copy of the base, so the result has the base's length. Bytes after the end code are
// ignored; code that stops without one is refused, even if all its entries were sound.
std::vector<uint8_t> applyDifferenceCode(ByteSpan base, ByteSpan code) {
  std::vector<uint8_t> out(base.begin(), base.end());
  size_t pos = 0, i = 0;
  while (i < code.size()) {
    uint8_t c = code[i++];
    // Must come before the test for short and long entries, as the end code has its top bit set
    // and would otherwise be read as a long entry.
    if (c == DIFF_END) return out;
    size_t skip, count;
    if (c < 0x80) {
      skip = (c >> 2) & 0x1F;
      count = (c & 3) + 1;
    } else {
      if (i >= code.size()) throw std::invalid_argument("entry without its skip byte");
      skip = ((c >> 4) & 7) * 256 + code[i++];
      count = c & 0x0F;
    }
    // Both checks come before anything moves. pos never passes out.size(), so the subtraction
    // cannot wrap, and neither the skip nor the copy can leave the record.
    if (skip + count > out.size() - pos) throw std::invalid_argument("difference past the record");
    if (count > code.size() - i) throw std::invalid_argument("literals run past the code");
    pos += skip;
    std::copy(code.begin() + std::ptrdiff_t(i), code.begin() + std::ptrdiff_t(i + count), out.begin() + std::ptrdiff_t(pos));
    pos += count;
    i += count;
  }
  throw std::invalid_argument("difference code without its end code");
}

namespace {

// Starts from zeros and sets only what differs from zero. An empty text is blank-filled and closed
// by a NUL, so a field of width n takes n + 1 bytes; that is why texts of 20 are 21 bytes apart
// where they stand side by side. The larger steps of 33 and 42 leave room for other values after
// each text.
std::vector<uint8_t> makeDefaultEmployee() {
  std::vector<uint8_t> r(EMPLOYEE_SIZE, 0);
  auto text = [&](size_t at, size_t n) { putText(r, at, "", n); };
  text(0, 6);
  text(27, 25);
  for (size_t at : {53, 79, 105, 131, 157}) text(at, 25);
  text(183, 20);
  text(204, 15);
  text(220, 13);
  for (size_t at = 234; at <= 241; ++at) r[at] = ' ';
  for (size_t entry : {426, 451}) {  // byte, text(6), byte, u16
    r[entry] = ' ';
    text(entry + 1, 6);
    r[entry + 8] = ' ';
  }
  for (size_t bank : {583, 652}) {
    text(bank, 6);
    text(bank + 7, 10);
    text(bank + 18, 25);
    text(bank + 44, 15);
    putText(r, bank + 60, "", 7);  // a/pay ref: seven blanks and a NUL
  }
  r[651] = ' ';
  for (size_t k = 0; k < 11; ++k) text(730 + 21 * k, 20);
  for (size_t k = 0; k < 5; ++k) text(961 + 21 * k, 20);
  for (size_t k = 0; k < 11; ++k) text(1585 + 33 * k, 20);
  for (size_t k = 0; k < 5; ++k) text(1948 + 33 * k, 20);
  for (size_t k = 0; k < 2; ++k) text(2686 + 33 * k, 20);
  for (size_t k = 0; k < 4; ++k) {
    text(2308 + 42 * k, 7);
    putI32(r, 2308 + 42 * k + 32, -1);
  }
  text(2644, 20);
  text(2665, 20);
  for (size_t k = 0; k < 4; ++k) text(2822 + 14 * k, 13);
  for (size_t at : {1453, 1474, 1495, 1516, 2187}) r[at] = ' ';
  putI16(r, 13, 3);   // pay interval
  putI16(r, 15, 3);   // last run pay interval
  for (size_t k = 0; k < 4; ++k) putI16(r, 283 + 32 * k + 30, 1);  // scheme flags
  r[425] = 'A';       // NI code
  r[582] = 'C';       // pay method 1
  putI32(r, 566, -1);
  putI16(r, 1303, -1);  // SSP run last band
  putI16(r, 1341, -1);  // SSP last year band
  putI16(r, 1375, 1);   // SMP h/r weeks
  putI32(r, 1549, -1);  // attachment due
  putI16(r, 1579, -1);  // ntg item ID
  // Pattern block: 466 four-bit values, high half of each byte first.
  for (size_t p = 0; p < 466; ++p) {
    // Counted in sevens, values 1 to 5 are 4 and values 0 and 6 are 0, so the block begins with
    // bytes 0x04 0x44 0x44 0x00. The limit of 462 keeps the last three values at 0.
    uint8_t v = (p <= 462 && p % 7 != 0 && p % 7 != 6) ? 4 : 0;
    // Two values share a byte, so each is ORed in; this relies on the block still being zero.
    r[1066 + p / 2] |= uint8_t(p % 2 == 0 ? v << 4 : v);
  }
  return r;
}

// 104 items of 32 bytes follow an 84-byte head, which makes 84 + 32 * 104 = 3412 bytes. In an item
// the type is at 0, a text of 20 at 2 and a text of 8 at 23.
std::vector<uint8_t> makeDefaultHeadings() {
  std::vector<uint8_t> r(PAYSLIP_HEADINGS_SIZE, 0);
  put16(r, 10, 1);  // deduct SSP from first item
  put16(r, 20, 1);  // include 20's
  for (size_t k = 0; k < 6; ++k) putText(r, 30 + 9 * k, "", 8);
  for (size_t k = 0; k < 104; ++k) {
    size_t item = 84 + 32 * k;
    putText(r, item + 2, "", 20);
    putText(r, item + 23, "", 8);
  }
  struct Last {
    uint16_t type;
    const char* text;
  } last[5] = {{15, "Misc Gross"}, {0, "Misc Net"}, {7, "HP Accrual"}, {15, "SSP"}, {15, "SMP"}};
  // The named items fill places 99 to 103, the end of the list, and overwrite the blank text set
  // above. Their text at 23 stays blank.
  for (size_t k = 0; k < 5; ++k) {
    size_t item = 84 + 32 * (99 + k);
    put16(r, item, last[k].type);
    putText(r, item + 2, last[k].text, 20);
  }
  return r;
}

}  // namespace

// Built once: files of many thousands of records start from them.
std::vector<uint8_t> defaultEmployeeRecord() {
  // The static is filled on the first call. Callers get a copy by value, so they can change it
  // without touching the default.
  static const std::vector<uint8_t> record = makeDefaultEmployee();
  return record;
}

std::vector<uint8_t> defaultPayslipHeadings() {
  static const std::vector<uint8_t> record = makeDefaultHeadings();
  return record;
}

// The list must hold every size that employeeSizeForYear can return, or payrollYearFile would
// refuse the size it chose itself.
bool isEmployeeSize(uint32_t size) {
  for (uint32_t s : {2248u, 2352u, 2802u, 2878u, 2890u, 2894u, 2914u})
    if (size == s) return true;
  return false;
}

// The size grows in steps as the year goes up, and the tests rely on their order: 102 and 103 give
// 2878, 106 to 111 give 2894, and all later years give 2914.
uint32_t employeeSizeForYear(uint32_t tax_year) {
  if (tax_year < 100) return 2248;
  if (tax_year == 100) return 2352;
  if (tax_year == 101) return 2802;
  if (tax_year <= 103) return 2878;
  if (tax_year <= 105) return 2890;
  if (tax_year <= 111) return 2894;
  return 2914;
}

// Returns the full-length record whatever size the file uses; payrollYearFile clears or cuts off
// what lies beyond that size.
std::vector<uint8_t> employeeRecord(const EmployeeDetails& want) {
  using namespace employee_field;
  std::vector<uint8_t> r = defaultEmployeeRecord();
  putText(r, CODE, want.code, 6);
  put32(r, NUMBER, want.number);
  putI16(r, PAY_INTERVAL, want.pay_interval);
  putI16(r, TAX_PERIOD, want.tax_period);
  putI16(r, LAST_RUN_INTERVAL, want.pay_interval);
  putI16(r, LAST_RUN_PERIOD, want.last_run_period);
  putI16(r, ARCHIVE_POSITION, want.archive_position);
  putText(r, NAME, want.name, 25);
  // A minimal record stays close to the default, which keeps its difference code short. Chains of
  // ten use it because all ten archives have to fit on one page.
  if (want.minimal) {
    putI16(r, PERIODS_PAID, want.last_run_period);
    return r;
  }
  const char* address[5] = {"14 Mill Lane", "Riverside", "Hexford", "Wessex", "HX4 2QP"};
  for (size_t k = 0; k < 5; ++k) putText(r, 53 + 26 * k, address[k], 25);
  putText(r, NI_NUMBER, "AB123456C", 13);
  r[234] = want.number % 2 ? 'M' : 'F';
  // Taking the number modulo 28 and 12 gives a day that exists in every month: number 100 is born
  // on 17 May 1975.
  putDate(r, DATE_OF_BIRTH, uint16_t(1 + want.number % 28), uint16_t(1 + want.number % 12), 1975);
  putDate(r, 249, 6, 4, 2005);  // start date
  putText(r, 583, "401234", 6);   // bank 1 sort code
  putText(r, 590, "12345678", 10);
  putText(r, 601, want.name, 25);
  putText(r, GROSS_ITEMS, "Basic Pay", 20);
  putText(r, GROSS_ITEMS + 21, "Overtime @ 1.5 8", 20);
  putText(r, 961, "Union Dues 2.50", 20);  // after tax item 1
  // Figures of the pay runs so far (not checked, but they differ per run).
  putI32(r, TOTAL_GROSS, int32_t(want.last_run_period) * 185000);
  putI16(r, PERIODS_PAID, want.last_run_period);
  putI32(r, LAST_NET_PAY, want.last_run_period ? 142310 : 0);
  return r;
}

// The CRC covers just the bytes that the file's employee size keeps. Bytes 21 and 22 count as
// zero, so a change of the cancel flag leaves it the same. The size must be at least 23 for those
// two bytes to exist.
uint16_t employeeRecordCrc(ByteSpan expanded, uint32_t file_employee_size) {
  if (expanded.size() < file_employee_size || file_employee_size < 23)
    throw std::invalid_argument("record shorter than the employee size");
  std::vector<uint8_t> copy(expanded.begin(), expanded.begin() + file_employee_size);
  copy[21] = copy[22] = 0;
  return crc16(copy);
}

// Stores a header of six bytes, then the difference code. The base slot tells a reader which
// record on the page to start from; payrollYearFile passes 0 for the default record.
std::vector<uint8_t> storedEmployee(ByteSpan target, ByteSpan base, uint32_t file_employee_size, uint8_t base_slot,
                                    uint8_t extra_flags) {
  if (target.size() < file_employee_size || base.size() < file_employee_size)
    throw std::invalid_argument("record shorter than the employee size");
  std::vector<uint8_t> t(target.begin(), target.begin() + file_employee_size);
  uint16_t cancel = get16(t, 21);
  // The cancel flag travels in byte 1, outside the code.
  t[21] = base[21];
  t[22] = base[22];
  // The flag keeps its low two bits and shares the byte with the extra flags: a cancel flag of 1
  // with extra flags 0x04 gives 0x05.
  std::vector<uint8_t> out = {base_slot, uint8_t((cancel & 3) | extra_flags), 0, 0, 0, 0};
  put16(out, 4, employeeRecordCrc(target, file_employee_size));
  std::vector<uint8_t> code = differenceCode(base.first(file_employee_size), t);
  out.insert(out.end(), code.begin(), code.end());
  return out;
}

// Changes the first three items and a few values in the head; everything else stays as in the
// default, so the difference code is short.
std::vector<uint8_t> payslipHeadings(int16_t pay_interval, int16_t run_period) {
  std::vector<uint8_t> r = defaultPayslipHeadings();
  putI16(r, 0, pay_interval);
  putI16(r, 2, run_period);
  putI16(r, 6, 1);  // in archive
  struct Item {
    uint16_t type;
    const char* text;
    const char* code;
  } items[] = {{1, "Basic Pay", "BASIC"}, {2, "Overtime @ 1.5 8", "OT15"}, {3, "Bonus 250.00", "BONUS"}};
  for (size_t k = 0; k < 3; ++k) {
    size_t item = 84 + 32 * k;
    put16(r, item, items[k].type);
    putText(r, item + 2, items[k].text, 20);
    putText(r, item + 23, items[k].code, 8);
  }
  return r;
}

// Like storedEmployee, but the header is only the cancel byte: there is no CRC and no base slot,
// as the base is always the default headings.
std::vector<uint8_t> storedPayslipHeadings(ByteSpan target) {
  if (target.size() != PAYSLIP_HEADINGS_SIZE) throw std::invalid_argument("payslip headings are 3412 bytes");
  std::vector<uint8_t> base = defaultPayslipHeadings();
  std::vector<uint8_t> t(target.begin(), target.end());
  // Bytes 4 and 5 are both set back to the base, but only byte 4 is carried in the header.
  uint8_t cancel = t[4];
  t[4] = base[4];
  t[5] = base[5];
  std::vector<uint8_t> out = {cancel};
  std::vector<uint8_t> code = differenceCode(base, t);
  out.insert(out.end(), code.begin(), code.end());
  return out;
}

std::vector<uint8_t> defaultCodedRecord(uint16_t inner_type, ByteSpan contents) {
  std::vector<uint8_t> code = runLengthCode(contents);
  // The length goes into a 16-bit value ahead of the type, so longer code could not be described.
  if (code.size() > 0xFFFF) throw std::invalid_argument("default record too long to code");
  std::vector<uint8_t> out;
  put16(out, 0, uint16_t(code.size()));
  put16(out, 2, inner_type);
  out.insert(out.end(), code.begin(), code.end());
  return out;
}

// Fills a block of either size in the same way; the extra bytes of the longer one stay zero.
std::vector<uint8_t> payrollDetails(size_t size) {
  using namespace pay_details_field;
  if (size != 4131 && size != 4393) throw std::invalid_argument("payroll details are 4131 or 4393 bytes");
  std::vector<uint8_t> r(size, 0);
  const int16_t weeks[13] = {1, 5, 9, 14, 18, 22, 27, 31, 36, 40, 44, 48, 54};
  for (size_t k = 0; k < 13; ++k) putI16(r, FIRST_WEEKS + 2 * k, weeks[k]);
  putText(r, BACS_USER, "123456", 6);
  putText(r, PERMIT, "", 12);
  putText(r, ACCOUNTS_OFFICE, "123PA00012345", 16);
  putText(r, TAX_DISTRICT, "123", 3);
  putText(r, EMPLOYER_REF, "H4567", 7);
  putText(r, TAX_DISTRICT_NAME, "Hexford", 40);
  putText(r, EMPLOYER_CODE, "HEX001", 6);
  putText(r, COC_NUMBER, "", 9);
  std::vector<uint8_t> headings = defaultPayslipHeadings();
  // Copies 3412 bytes, so HEADINGS may be at most 719 for them to end inside the smaller size.
  std::copy(headings.begin(), headings.end(), r.begin() + HEADINGS);
  return r;
}

// Looks for an exact, case-sensitive match. An unknown name returns false and leaves `fault` as it
// was. A new fault needs a row here before it can be chosen by name.
bool parsePayrollFault(const std::string& name, PayrollFault& fault) {
  static const struct {
    const char* name;
    PayrollFault fault;
  } names[] = {{"none", PayrollFault::none},
               {"crc", PayrollFault::crc_mismatch},
               {"diff-past-end", PayrollFault::difference_past_end},
               {"chain-of-ten", PayrollFault::chain_of_ten},
               {"no-default", PayrollFault::missing_default},
               {"no-pydets", PayrollFault::no_pay_details},
               {"missing-record", PayrollFault::key_missing_record},
               {"no-archives", PayrollFault::no_archives},
               {"employee-field", PayrollFault::field},
               {"key-other-number", PayrollFault::key_other_number},
               {"keys-swapped", PayrollFault::keys_swapped},
               {"code-key-archive", PayrollFault::code_key_archive},
               {"id-key-other", PayrollFault::id_key_other},
               {"employee-no-key", PayrollFault::employee_no_key},
               {"archive-no-key", PayrollFault::archive_no_key}};
  for (const auto& n : names) {
    if (name == n.name) {
      fault = n.fault;
      return true;
    }
  }
  return false;
}

PayrollYearFile payrollYearFile(const PayrollYearSpec& want) {
  // A size given by the caller wins over the one for the tax year; 0 means none was given.
  const uint32_t size = want.employee_size ? want.employee_size : employeeSizeForYear(want.tax_year);
  if (!isEmployeeSize(size)) throw std::invalid_argument("not an employee record size");
  // Added in 64 bits so that large 32-bit inputs cannot wrap and slip under the limit. The extra 1
  // is the leaver, who takes the number after the last employee.
  if (uint64_t(want.first_employee) + want.employees + (want.shapes ? 1 : 0) > 1000000)
    throw std::invalid_argument("employee numbers above 999999 do not fit the codes");
  const PayrollFault fault = want.fault;
  const bool two_employees = fault == PayrollFault::keys_swapped || fault == PayrollFault::id_key_other;
  if (two_employees && (want.employees < 2 || want.archives < 1))
    throw std::invalid_argument("this fault needs two employees with archives");
  if ((fault == PayrollFault::code_key_archive || fault == PayrollFault::archive_no_key) && want.archives < 1)
    throw std::invalid_argument("this fault needs archives");
  if (fault == PayrollFault::key_other_number && want.employees < 2)
    throw std::invalid_argument("this fault needs two employees");
  PayrollYearFile file;
  DataFileBuilder b(want.page_size);

  std::vector<uint8_t> default_employee = defaultEmployeeRecord();
  std::fill(default_employee.begin() + size, default_employee.end(), 0);  // as expanded for this size
  // Without the default record the employees are still coded against it, so their differences have
  // nothing in the file to rest on.
  if (fault != PayrollFault::missing_default) {
    file.default_employee =
        b.addRecord(TYPE_DEFREC, defaultCodedRecord(TYPE_EMPLOYEE, ByteSpan(default_employee).first(size)));
    b.setSpecial(SPECIAL_DEFAULT_BASE + TYPE_EMPLOYEE, file.default_employee);
  }
  file.default_headings = b.addRecord(TYPE_DEFREC, defaultCodedRecord(TYPE_PAYSLIP_HEADINGS, defaultPayslipHeadings()));
  b.setSpecial(SPECIAL_DEFAULT_BASE + TYPE_PAYSLIP_HEADINGS, file.default_headings);
  b.addRecord(TYPE_PYPARAM, payrollParameters(0));

  std::vector<std::vector<uint8_t>> code_keys, id_keys, pay_keys;
  // Record and key are left out together. The index is still built below, from an empty list.
  if (fault != PayrollFault::no_pay_details) {
    file.pay_details = b.addRecord(TYPE_PYDETS, payrollDetails(want.pay_details_size));
    pay_keys.push_back(payDetailsKey(1, file.pay_details));
  }
  for (uint32_t run = 1; run <= want.payslip_runs; ++run)
    b.addRecord(TYPE_PAYSLIP_HEADINGS, storedPayslipHeadings(payslipHeadings(0, int16_t(1 + (run - 1) % 56))));

  static const char* names[] = {"Alice Brown", "Brian Carter", "Carol Davies", "David Evans", "Emma Foster",
                                "Frank Green", "Grace Hughes", "Henry Irving", "Isla Jones", "Jack King"};
  // Where each employee's keys are in code_keys and id_keys, for the key
  // faults made once all are written.
  std::vector<size_t> first_id_key;
  // Writes one employee's archives and their ID keys and returns the record IDs in order. `ten`
  // forces one unbroken chain past the usual limit; `base_first` leaves the first archive without
  // a key.
  auto archivesOf = [&](const EmployeeDetails& e, uint32_t archives, bool ten, bool base_first) {
    // Archives: each based on the one before it in the same page, in chains
    // of at most nine; a chain starts again on the default record when the
    // page is full.
    std::vector<uint8_t> previous;
    uint32_t previous_id = 0, chain = 0;
    std::vector<uint32_t> ids;
    for (uint32_t j = 0; j < archives; ++j) {
      EmployeeDetails a = e;
      a.minimal = ten;
      a.last_run_period = int16_t(1 + j % 56);
      a.tax_period = a.last_run_period;
      // Only the newest archive gets position 1; the earlier ones get 0.
      a.archive_position = j + 1 == archives ? 1 : 0;
      std::vector<uint8_t> archive = employeeRecord(a);
      std::fill(archive.begin() + size, archive.end(), 0);
      // A base kept only for the archives after it: flag bit 2, no key.
      const bool kept_as_base = base_first && j == 0 && archives > 1;
      const uint8_t flags = kept_as_base ? 0x04 : 0;
      uint32_t id = 0;
      if (previous_id && (chain < MAX_ARCHIVE_CHAIN || ten)) {
        // A record ID holds the page in its low 24 bits and the slot above them: 0x03000012 is
        // slot 3 on page 0x12. The header has room for the slot only, so a base must be on the
        // same page. An ID of 0 here means that the record did not fit.
        id = b.addRecordOnPage(previous_id & 0xFFFFFF, TYPE_ARCHIVE,
                               storedEmployee(archive, previous, size, uint8_t(previous_id >> 24), flags));
        if (id) ++chain;
        else if (ten) throw std::logic_error("ten archives do not fit one page");
      }
      if (!id) {
        id = b.addRecord(TYPE_ARCHIVE, storedEmployee(archive, default_employee, size, 0, flags));
        chain = 1;
      }
      ids.push_back(id);
      if (!kept_as_base)
        id_keys.push_back(employeeIdKey(e.number, uint16_t(j + 1), uint32_t(a.pay_interval),
                                        uint32_t(a.last_run_period), uint32_t(a.archive_position), e.code, id));
      // The next archive is coded against this expanded record, so its ID and contents must be
      // kept as a pair.
      previous = std::move(archive);
      previous_id = id;
    }
    return ids;
  };
  // One letter for the hundred thousands, then five digits: 123456 gives "B23456". The zero
  // padding makes the codes sort in the order of the numbers.
  auto codeOf = [](uint32_t number) {
    char code[8];
    std::snprintf(code, sizeof code, "%c%05u", 'A' + number / 100000, number % 100000);
    return std::string(code);
  };

  for (uint32_t i = 0; i < want.employees; ++i) {
    const bool damaged = i == 0;  // faults of one employee go to the first
    EmployeeDetails e;
    e.number = want.first_employee + i;
    e.code = codeOf(e.number);
    e.name = names[i % 10];
    const bool deleted = want.shapes && i + 1 == want.employees;
    uint32_t archives = want.archives;
    if (damaged && fault == PayrollFault::no_archives) archives = 0;
    if (damaged && fault == PayrollFault::chain_of_ten) archives = MAX_ARCHIVE_CHAIN + 1;
    // Matches the period of the last archive: 60 archives end on 1 + 59 % 56 = 4. The tax period
    // is the next one, but stops at 56.
    e.last_run_period = int16_t(archives ? 1 + (archives - 1) % 56 : 0);
    e.tax_period = int16_t(e.last_run_period + 1 > 56 ? 56 : e.last_run_period + 1);

    std::vector<uint8_t> expanded = employeeRecord(e);
    // This and the field fault go in before storedEmployee, so the CRC agrees with the altered
    // record. The CRC fault and the bad difference are made afterwards, on the stored bytes.
    if (deleted) expanded[employee_field::DELETE_FLAG] = 1;
    if (damaged && fault == PayrollFault::field) expanded[employee_field::CLOCK + 15] = 'X';  // clock not ended
    std::vector<uint8_t> stored = storedEmployee(expanded, default_employee, size);
    if (damaged && fault == PayrollFault::crc_mismatch) stored[4] ^= 0x01;
    if (damaged && fault == PayrollFault::difference_past_end) {
      // Two of the longest skips go past any employee size.
      stored.resize(STORED_HEADER);
      // After the first skip, position 2047 leaves 867 bytes of a 2914-byte record, so the second
      // skip of 2047 must fail. The header and its CRC stay as they were.
      stored.insert(stored.end(), {0xF0, 0xFF, 0xF0, 0xFF, 0x01, 'X', DIFF_END});
    }
    uint32_t employee = b.addRecord(TYPE_EMPLOYEE, stored);
    file.employee_records.push_back(employee);
    if (damaged && fault != PayrollFault::none && fault != PayrollFault::key_missing_record &&
        fault != PayrollFault::no_archives)
      file.damaged_record = employee;
    uint32_t key_target = employee;
    if (damaged && fault == PayrollFault::key_missing_record) {
      // No page of this file has a slot 127 beside an employee record.
      key_target = recordId(employee & 0xFFFFFF, 127);
      file.damaged_record = key_target;
    }
    const uint32_t key_number = damaged && fault == PayrollFault::key_other_number ? e.number + 1 : e.number;
    // A deleted employee keeps the record and its archives but gets no code key.
    if (!deleted && !(damaged && fault == PayrollFault::employee_no_key))
      code_keys.push_back(employeeCodeKey(e.code, key_number, key_target));

    const bool ten = damaged && fault == PayrollFault::chain_of_ten;
    if (ten) b.newRecordPage();
    // Must be noted before archivesOf adds keys, as the present size is the index of the first key
    // it will add. With no archives the index belongs to whoever adds the next key.
    first_id_key.push_back(id_keys.size());
    const std::vector<uint32_t> ids = archivesOf(e, archives, ten, want.shapes && i % 2 == 1);
    if (ten && !ids.empty()) file.damaged_record = ids.back();
    file.archive_records.insert(file.archive_records.end(), ids.begin(), ids.end());
  }
  if (want.shapes) {
    // An employee who left: the archives stay, the employee record and its
    // code key are gone.
    EmployeeDetails e;
    e.number = want.first_employee + want.employees;
    e.code = codeOf(e.number);
    e.name = "Left Company";
    // Always at least one archive, even if the others have none. The IDs are returned apart from
    // archive_records, whose order the faults below rely on.
    file.leaver_archives = archivesOf(e, std::max<uint32_t>(want.archives, 1), false, false);
  }

  // The key faults: keys in sound indexes that disagree with the records.
  auto recordOfKey = [](std::vector<uint8_t>& key, size_t at) -> uint8_t* { return key.data() + at; };
  if (fault == PayrollFault::keys_swapped) {
    // Bytes 13 to 16 of a code key hold the record ID. Swapping only these leaves both codes in
    // place, each leading to the other employee's record.
    for (size_t k = 0; k < 4; ++k) std::swap(*recordOfKey(code_keys[0], 13 + k), *recordOfKey(code_keys[1], 13 + k));
    file.damaged_record = file.employee_records[0];
  }
  if (fault == PayrollFault::code_key_archive) {
    put32(code_keys[0], 13, file.archive_records[0]);
    file.damaged_record = file.archive_records[0];
  }
  if (fault == PayrollFault::id_key_other) {
    // The first employee fills exactly `archives` places: with 3 each, places 0 to 2 are the first
    // employee's and place 3 is the second's first.
    const uint32_t other = file.archive_records[want.archives];  // the second employee's first archive
    put32(id_keys[first_id_key[0]], 19, other);
    file.damaged_record = other;
  }
  if (fault == PayrollFault::archive_no_key) {
    // The archive itself stays in the file and in archive_records; only its key goes.
    id_keys.erase(id_keys.begin() + std::ptrdiff_t(first_id_key[0]));
    file.damaged_record = file.archive_records[0];
  }
  if (fault == PayrollFault::employee_no_key || fault == PayrollFault::key_other_number)
    file.damaged_record = file.employee_records[0];

  // The indexes come after the key faults because they are built from these lists, and before
  // finish, which delivers the bytes of all that was added.
  buildIndex(b, employeeCodeShape(), code_keys);
  buildIndex(b, employeeIdShape(), id_keys);
  buildIndex(b, payDetailsShape(), pay_keys);
  file.bytes = b.finish();
  return file;
}

}  // namespace kvw
