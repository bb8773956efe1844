// kvwrite: writes data files of the payroll system's format, clean or
// damaged on purpose, for the tests, the sample directory and benchmarks.
//
//   kvwrite sample DIR
//   kvwrite file KIND PATH [options]
//   kvwrite bureau DIR --companies N --years Y1,Y2 --employees N --archives N [--damage FAULT]
//
// Exit status: 0 done, 1 the files could not be made or the fault does not
// apply to the file, 2 bad arguments (with the usage text).
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "tools/writer/damage.h"
#include "tools/writer/payroll_writer.h"
#include "tools/writer/records_writer.h"
#include "tools/writer/writer.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Printed by main after every UsageError. The options, kinds and fault names listed here are also
// spelled out in run, recordOf, makeFile, applyFault and checkFaultName, so a new one has to be
// entered in each place that knows its sort.
const char USAGE[] =
    "usage: kvwrite sample DIR\n"
    "       kvwrite file KIND PATH [--page-size N] [--damage FAULT] [--name TEXT] [--banks N]\n"
    "                  [--tax-year N] [--employee-size N] [--employees N] [--archives N]\n"
    "                  [--pay-details-size 4131|4393] [--extra RECORD,...] [--shapes yes|no]\n"
    "       kvwrite bureau DIR --companies N --years Y1,Y2,... --employees N --archives N\n"
    "                  [--page-size N] [--damage FAULT] [--shapes yes|no]\n"
    "\n"
    "  sample   makes the sample payroll directory DIR: configuration, system and\n"
    "           bank files, company files and payroll year files, some clean and\n"
    "           some damaged\n"
    "  file     writes one data file of KIND to PATH\n"
    "  bureau   makes a bureau directory of any size: configuration, system and\n"
    "           bank files, and a company file and payroll year files (tax years\n"
    "           92 to 123, or 1992 to 2023) for each company; --damage damages\n"
    "           company 1's payroll year file of the first year\n"
    "\n"
    "KIND:  config (555 bytes), config256, config355, config512,\n"
    "       system (layout E), system-a ... system-e, bank, company, payroll\n"
    "FAULT: none, short, truncate, partial-page, magic, version, page-size, page1,\n"
    "       checksum[:PAGE], link-past-end[:PAGE], overflow-back,\n"
    "       primary-to-primary, overflow-to-nonprimary, duplicate-slot[:PAGE],\n"
    "       slot-id[:PAGE], zero-slot[:PAGE], overrun-slot[:PAGE],\n"
    "       free-units[:PAGE], piece-loop, piece-size, piece-type, piece-first,\n"
    "       signature, field (PAGE defaults to 2);\n"
    "       payroll files also: crc, diff-past-end, chain-of-ten, no-default,\n"
    "       no-pydets, missing-record, no-archives, employee-field,\n"
    "       key-other-number, keys-swapped, code-key-archive, id-key-other,\n"
    "       employee-no-key, archive-no-key\n"
    "--shapes yes: payroll year files also hold a deleted employee without a code\n"
    "       key, archives kept only as bases without ID keys, and the archives of\n"
    "       an employee who left\n"
    "RECORD (added after the records of a configuration, system, bank or company\n"
    "       file): employee, employee-pension (its first pension item's scheme\n"
    "       code is 9), default-employee (the default employee record)\n";

// Marks bad arguments, which main answers with the usage text and status 2. A plain runtime_error
// means that the request was understood but could not be carried out, and ends with status 1.
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A file being made: its bytes, page size and the kind it holds.
struct Made {
  Bytes bytes;
  // Must be the size that `bytes` was built with, since page counts and page offsets are worked
  // out from it and not from the file header, which a fault may have falsified.
  uint32_t page_size = 512;
  // Tells signatureOffset where in the file the error signature may go.
  std::string kind;
};

uint32_t parseNumber(const std::string& text, uint32_t lo, uint32_t hi, const char* what) {
  // strtoul stops at the first character it cannot use, so `*end` catches text such as "12x". It
  // reports overflow through errno, which it does not clear itself, hence the reset. Empty text
  // would read as 0 and pass wherever `lo` is 0, so it is tested apart.
  char* end = nullptr;
  errno = 0;
  unsigned long v = std::strtoul(text.c_str(), &end, 10);
  if (text.empty() || *end || errno || v < lo || v > hi)
    throw UsageError(std::string("bad ") + what + " `" + text + "'");
  return uint32_t(v);
}

// Whole pages only: an incomplete last page is dropped by the division. As pages count from 1, the
// result is also the number of the last whole page.
uint32_t pageCount(const Made& m) { return uint32_t(m.bytes.size() / m.page_size); }

// The banks depend on nothing but their index, so equal counts give equal files. Five names
// against four branches make 20 different pairs before one comes back.
std::vector<Bytes> sampleBanks(uint32_t count) {
  static const char* names[] = {"Wessex County Bank", "Northern Mutual", "Hexford & District",
                                "Castle Savings Bank", "Union Bank of Mercia"};
  static const char* branches[] = {"High Street", "Market Square", "Station Road", "Bridge Street"};
  std::vector<Bytes> banks;
  for (uint32_t i = 0; i < count; ++i) {
    char sort[8];
    // Six digits in every case: the first part runs from 40 to 89 and the second from 1000 to
    // 9999, because `*` and `%` are applied before the addition. Bank 0 gets 401000 and bank 1
    // gets 411037. The codes repeat after 9000 banks.
    std::snprintf(sort, sizeof sort, "%02u%04u", 40 + i % 50, 1000 + i * 37 % 9000);
    banks.push_back(kvw::bankRecord(sort, names[i % 5], branches[i % 4]));
  }
  return banks;
}

// The record of a kind, valid, or with one field fault.
Bytes recordOf(const std::string& kind, const std::string& name, bool field_fault) {
  Bytes r;
  if (kind == "config" || kind == "config256" || kind == "config355" || kind == "config512") {
    // The digits after "config" are the record size, so "config256" gives 256. The test above
    // admits only the listed names, so std::stoul has a number to read here.
    size_t size = kind == "config" ? 555 : std::stoul(kind.substr(6));
    r = kvw::configRecord(size);
    if (field_fault) {
      // A runtime_error, not a UsageError: kind and fault are both known names, but they do not go
      // together, which is status 1.
      if (size != 555) throw std::runtime_error("the " + kind + " layout has no checked fields");
      kvw::put16(r, kvw::config_field::LAST_DATE + 2, 13);  // month 13: "last date"
    }
    return r;
  }
  // A prefix test, so a name such as "system-z" also comes in here and is turned away by the table
  // lookup.
  if (kind.rfind("system", 0) == 0) {
    static const std::map<std::string, kvw::SystemLayout> layouts = {
        {"system", kvw::SystemLayout::E},   {"system-a", kvw::SystemLayout::A}, {"system-b", kvw::SystemLayout::B},
        {"system-c", kvw::SystemLayout::C}, {"system-d", kvw::SystemLayout::D}, {"system-e", kvw::SystemLayout::E}};
    auto it = layouts.find(kind);
    if (it == layouts.end()) throw UsageError("unknown kind `" + kind + "'");
    r = kvw::systemRecord(it->second);
    if (field_fault) kvw::put32(r, kvw::system_field::VOLUME_SERIAL, 1000000);  // "BACS volume serial number"
    return r;
  }
  if (kind == "company") {
    r = kvw::companyRecord(name.empty() ? "Hexford Joinery Ltd" : name);
    // Report IDs are two bytes each, so this clears the eighteenth, at index 17, and leaves its
    // neighbours as they were.
    if (field_fault) kvw::put16(r, kvw::company_field::REPORT_IDS + 2 * 17, 0);  // "report ID"
    return r;
  }
  // "bank" ends here as well, since a bank file is made of many records. Callers must deal with
  // that kind before they call this function.
  throw UsageError("unknown kind `" + kind + "'");
}

// Records that files of the kind do not usually hold, by the names of
// --extra, separated by commas.
std::vector<kvw::TypedRecord> extraRecords(const std::string& list) {
  std::vector<kvw::TypedRecord> extra;
  size_t start = 0;
  // `<=` lets an empty item be seen: an empty list, or one ending in a comma, gives an item ""
  // that is refused below as unknown. With `<`, "employee," would be accepted without a word.
  while (start <= list.size()) {
    const size_t comma = list.find(',', start);
    const std::string item = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    kvw::EmployeeDetails details;
    details.code = "XTRA01";
    // The place in the list, from 1, so that extra employees differ in number although they share
    // one code. A default employee ahead of them uses up a number too.
    details.number = uint32_t(extra.size() + 1);
    if (item == "employee") {
      extra.push_back({kvw::TYPE_EMPLOYEE, kvw::employeeRecord(details)});
    } else if (item == "employee-pension") {
      Bytes r = kvw::employeeRecord(details);
      kvw::put16(r, 283 + 28, 9);  // scheme code of the first pension item
      extra.push_back({kvw::TYPE_EMPLOYEE, r});
    } else if (item == "default-employee") {
      extra.push_back({kvw::TYPE_DEFREC, kvw::defaultCodedRecord(kvw::TYPE_EMPLOYEE, kvw::defaultEmployeeRecord())});
    } else {
      throw UsageError("unknown extra record `" + item + "'");
    }
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return extra;
}

// The field fault goes into the record before the file is built around it, so the page checksums
// are computed over the faulty value and the field is the only thing wrong.
Made makeFile(const std::string& kind, uint32_t page_size, const std::string& name, uint32_t banks,
              bool field_fault, const std::vector<kvw::TypedRecord>& extra = {}) {
  Made m;
  m.page_size = page_size;
  m.kind = kind;
  if (kind == "bank") {
    auto records = sampleBanks(banks);
    if (field_fault) {
      if (records.empty()) throw std::runtime_error("a bank file without banks has no fields");
      kvw::putText(records[0], kvw::bank_field::SORT_CODE, "12345", 6);
      // Set after putText, so that the sixth byte is 0 whatever putText leaves behind a text
      // shorter than its field.
      records[0][kvw::bank_field::SORT_CODE + 5] = 0;  // five characters: "bank sort code"
    }
    m.bytes = kvw::bankFile(records, page_size, extra);
  } else if (kind == "company") {
    m.bytes = kvw::companyFile(recordOf(kind, name, field_fault), page_size, extra);
  } else if (kind.rfind("system", 0) == 0) {
    m.bytes = kvw::systemFile(recordOf(kind, name, field_fault), page_size, extra);
  } else {
    // Every other kind arrives here, and recordOf throws for those that it does not know.
    m.bytes = kvw::configFile(recordOf(kind, name, field_fault), page_size, extra);
  }
  return m;
}

// The first record page from `from` on with two record slots; 0 if none.
uint32_t pageWithTwoRecords(const Made& m, uint32_t from) {
  // The search starts at `from` and may end on a later page, so a page number given with the fault
  // is a starting point and not a demand.
  for (uint32_t page = from; page <= pageCount(m); ++page) {
    const uint8_t flags = m.bytes[kvw::pageOffset(m.page_size, page)];
    if (!(flags & kvw::FLAG_RECORDS)) continue;
    auto slots = kvw::slotOffsets(m.bytes, m.page_size, page);
    // Byte 1 of a slot is its id, and 0 marks a free slot. Only the first two slots are looked at,
    // because duplicate-slot copies the id of slot 0 into slot 1 and both have to hold records.
    if (slots.size() >= 2 && m.bytes[slots[0] + 1] && m.bytes[slots[1] + 1]) return page;
  }
  return 0;
}

// The record id of the first long record whose first piece lies in the
// file; 0 if none.
uint32_t firstLongRecord(const Made& m) {
  for (uint32_t page = 1; page <= pageCount(m); ++page) {
    if (!(m.bytes[kvw::pageOffset(m.page_size, page)] & kvw::FLAG_RECORDS)) continue;
    for (size_t slot : kvw::slotOffsets(m.bytes, m.page_size, page)) {
      const Bytes& b = m.bytes;
      // Free slots and short records are passed over. The top bit of the type word, in byte 3 of
      // the slot, marks a piece of a long record.
      if (!b[slot + 1] || !(b[slot + 3] & 0x80)) continue;
      // The low three bytes of the piece's first-piece id, which are a page number; the fourth
      // byte is a slot id. The id 0x01000002 thus means slot id 1 in page 2. A piece whose first
      // piece lies in another page is a continuation and is skipped.
      uint32_t first = uint32_t(b[slot + 6]) | uint32_t(b[slot + 7]) << 8 | uint32_t(b[slot + 8]) << 16;
      if (first == page) return kvw::recordId(page, b[slot + 1]);
    }
  }
  return 0;
}

// Little-endian, as the file stores its numbers. Each byte is widened before the shift, since a
// byte of 0x80 or more moved up by 24 bits would not fit a signed int. There is no bounds check:
// four bytes must exist at `at`.
uint32_t get32(const Bytes& b, size_t at) {
  return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}

// File offset of the slot of a record id; throws when it is not there.
size_t slotOf(const Made& m, uint32_t rid) {
  // The low 24 bits of a record id choose the page and the top 8 bits the slot id. The walk ends
  // at a bad slot, so records behind one are not found.
  for (size_t slot : kvw::slotOffsets(m.bytes, m.page_size, rid & 0xFFFFFF))
    if (m.bytes[slot + 1] == rid >> 24) return slot;
  throw std::runtime_error("record not found");
}

// File offset of byte `within` of a record's data (which, with the 11
// bytes after it, must lie in one piece).
size_t recordByte(const Made& m, uint32_t rid, size_t within) {
  const Bytes& b = m.bytes;
  size_t slot = slotOf(m, rid);
  // A short record has a 4-byte slot header and lies in one piece. The room after `within` is not
  // checked on this path, so the caller must know that the record is long enough.
  if (!(b[slot + 3] & 0x80)) return slot + 4 + within;
  // Counts the record bytes held by the pieces already passed, which turns `within` into a
  // position inside the current piece.
  size_t skipped = 0;
  // Bounds the walk by the number of pages, so that a chain of pieces running in a circle ends in
  // the exception below and not in an endless loop.
  for (uint32_t guard = 0; guard <= pageCount(m); ++guard) {
    // The slot length is in units of 16 bytes and includes the 14-byte header of a long piece: 10
    // units hold 160 - 14 = 146 bytes of data.
    size_t part = size_t(b[slot]) * 16 - 14;
    // The 12 bytes of the signature must be adjacent in the file, so they may not cross into the
    // next piece. With a first piece of 146 bytes, `within` 134 just fits and 135 does not; the
    // second piece starts at 146, so 135 ends in the exception.
    if (within >= skipped && within + 12 <= skipped + part) return slot + 14 + (within - skipped);
    skipped += part;
    uint32_t next = get32(b, slot + 10);
    // Page 0 does not exist, so a next-piece id with page 0 ends the chain.
    if ((next & 0xFFFFFF) == 0) break;
    slot = slotOf(m, next);
  }
  throw std::runtime_error("no room for the error signature");
}

// File offset for the error signature where it leaves every checked field
// valid: six report IDs of 12 in a company record, the unchecked tail of a
// configuration printer block, else the free slot of page 1, which belongs
// to no record.
size_t signatureOffset(const Made& m) {
  if (m.kind == "company") {
    // The record with slot id 1 in page 1 holds, at byte 6 of its data, the id of the company
    // record. Going through it avoids assuming where the company record was placed.
    size_t dir = kvw::recordDataOffset(m.bytes, m.page_size, kvw::recordId(1, 1));
    return recordByte(m, get32(m.bytes, dir + 6), kvw::company_field::REPORT_IDS + 40);
  }
  // The configuration record is expected at slot id 1 of page 2, and slotOf throws if it is not
  // there.
  if (m.kind == "config")
    return recordByte(m, kvw::recordId(2, 1), kvw::config_field::PRINTER_BLOCK[0] + 70);
  auto slots = kvw::slotOffsets(m.bytes, m.page_size, 1);
  if (slots.size() < 2 || m.bytes[slots.back() + 1] != 0 || m.bytes[slots.back()] < 2)
    throw std::runtime_error("no room for the error signature");
  // Behind the 4-byte slot header, so the slot keeps its length and its free mark and the slot
  // walk still passes over it. At least 2 units, 32 bytes, are asked for above, and the signature
  // takes bytes 4 to 15.
  return slots.back() + 4;
}

// Checked before a damage helper is called, so that the message names the fault and the exception
// is a runtime_error. The helpers throw std::invalid_argument, which run would report as bad
// arguments for a payroll file.
void needPages(const Made& m, uint32_t pages, const std::string& fault) {
  if (pageCount(m) < pages)
    throw std::runtime_error("fault " + fault + " needs a file of at least " + std::to_string(pages) + " pages");
}

// Applies an engine-level fault (every fault but `field`, which is made in
// the record).
void applyFault(Made& m, const std::string& named) {
  std::string fault = named;
  uint32_t page = 2;
  if (auto colon = named.find(':'); colon != std::string::npos) {
    fault = named.substr(0, colon);
    // Page numbers take three bytes in a record id, hence the upper limit. The number is parsed
    // after any fault name, also for faults that do not use it.
    page = parseNumber(named.substr(colon + 1), 1, 0xFFFFFF, "page");
  }
  Bytes& f = m.bytes;
  const uint32_t P = m.page_size;
  // A field fault is already in the record by now, so nothing is left to do to the finished bytes.
  if (fault == "none" || fault == "field") return;
  // Payroll faults are built in while the file is being written and cannot be added to finished
  // bytes. `p` is there only because the parser needs somewhere to put its answer.
  if (kvw::PayrollFault p; kvw::parsePayrollFault(fault, p))
    throw std::runtime_error("fault " + fault + " is made only in payroll year files");
  if (fault == "short") return kvw::truncateFile(f, 10);
  // Half a page goes, so the last page is left incomplete: a file of 512-byte pages loses 256
  // bytes.
  if (fault == "truncate") return kvw::truncateFile(f, f.size() - P / 2);
  if (fault == "partial-page") return kvw::appendPartialPage(f, P / 4);
  if (fault == "magic") return kvw::setMagic(f, P, "FPBD");
  if (fault == "version") return kvw::setVersion(f, P, 2);
  // Page sizes accepted on the command line end at 2048, so 4096 always contradicts the real size.
  if (fault == "page-size") return kvw::setHeaderPageSize(f, P, 4096);
  if (fault == "page1") return kvw::breakChecksum(f, P, 1);
  if (fault == "checksum") {
    needPages(m, page, fault);
    return kvw::breakChecksum(f, P, page);
  }
  if (fault == "link-past-end") {
    needPages(m, page, fault);
    return kvw::linkPastEnd(f, P, page);
  }
  if (fault == "overflow-back") {
    needPages(m, 3, fault);
    // Page 2 links to page 3 as its overflow page, and page 3 links to page 1 where it should name
    // page 2.
    return kvw::overflowNotLinkingBack(f, P, 2, 3, 1);
  }
  if (fault == "primary-to-primary") {
    needPages(m, 2, fault);
    // A file of two pages has no page 3 to link to, so page 1 serves as the target.
    return kvw::primaryLinksToNonOverflow(f, P, 2, pageCount(m) >= 3 ? 3 : 1);
  }
  if (fault == "overflow-to-nonprimary") {
    needPages(m, 3, fault);
    return kvw::overflowLinksToNonPrimary(f, P, 2, 3);
  }
  if (fault == "duplicate-slot") {
    uint32_t at = pageWithTwoRecords(m, page);
    if (!at) throw std::runtime_error("fault duplicate-slot needs a page holding two records");
    return kvw::duplicateSlotId(f, P, at, 1);
  }
  if (fault == "slot-id") {
    needPages(m, page, fault);
    return kvw::setSlotId(f, P, page, 0, 200);
  }
  if (fault == "zero-slot") {
    needPages(m, page, fault);
    // The walk finds the next slot by adding the length, so a length of 0 leaves it no way
    // forward.
    return kvw::setSlotLength(f, P, page, 0, 0);
  }
  if (fault == "overrun-slot") {
    needPages(m, page, fault);
    return kvw::overrunSlot(f, P, page, 0);
  }
  if (fault == "free-units") {
    needPages(m, page, fault);
    // Byte 1 of the page header is the count of free units. One more is wrong for every start
    // value, as 255 wraps to 0 and still differs.
    return kvw::setFreeUnits(f, P, page, uint8_t(f[kvw::pageOffset(P, page) + 1] + 1));
  }
  if (fault == "piece-loop") {
    uint32_t first = firstLongRecord(m);
    if (!first) throw std::runtime_error("fault piece-loop needs a long record");
    // The first piece names itself as its own next piece, which is the shortest possible loop.
    return kvw::setNextPiece(f, P, first, first);
  }
  if (fault == "piece-size" || fault == "piece-type" || fault == "piece-first") {
    // The first long record's pieces disagree: its first piece says a
    // larger size than the others, or its second piece carries another
    // type word or another first-piece id (in the first piece's page, so
    // the walk still passes over the piece).
    uint32_t first = firstLongRecord(m);
    if (!first) throw std::runtime_error("fault " + fault + " needs a long record");
    const size_t slot = slotOf(m, first);
    // Read from the undamaged first piece. A record of one piece has nothing to disagree with, so
    // it is refused.
    const uint32_t second = get32(f, slot + 10);
    if ((second & 0xFFFFFF) == 0) throw std::runtime_error("fault " + fault + " needs a record of two pieces");
    if (fault == "piece-size")
      return kvw::setPieceField(f, P, first, kvw::PieceField::size, uint32_t(f[slot + 4] | f[slot + 5] << 8) + 16);
    if (fault == "piece-type")
      return kvw::setPieceField(f, P, second, kvw::PieceField::type, uint32_t(f[slot + 2] | f[slot + 3] << 8) + 1);
    // Adds one to the slot id and leaves the page alone: 0x01000002 becomes 0x02000002.
    return kvw::setPieceField(f, P, second, kvw::PieceField::first, first + 0x01000000u);
  }
  if (fault == "signature") return kvw::writeErrorSignature(f, P, signatureOffset(m), 6);
  // checkFaultName refuses unknown names before a file is made, so this is reached when a name is
  // in its list but has no branch here.
  throw UsageError("unknown fault `" + fault + "'");
}

struct PayrollOptions {
  // Tax years count from 1900, so 111 is 2011. An employee size of 0 names no layout and leaves
  // the choice to the payroll writer.
  uint32_t tax_year = 111, employee_size = 0, employees = 4, archives = 3, page_size = 512;
  size_t pay_details_size = 4131;
  bool shapes = false;
};

// A payroll year file; `fault` is a payroll fault, made while writing, or
// an engine fault, made afterwards.
Made makePayroll(const PayrollOptions& o, const std::string& fault, uint32_t first_employee = 1) {
  kvw::PayrollYearSpec want;
  want.tax_year = o.tax_year;
  want.employee_size = o.employee_size;
  want.employees = o.employees;
  want.archives = o.archives;
  want.page_size = o.page_size;
  want.first_employee = first_employee;
  want.pay_details_size = o.pay_details_size;
  want.shapes = o.shapes;
  // The field fault of a payroll year file is in an employee record.
  bool payroll_fault = kvw::parsePayrollFault(fault == "field" ? "employee-field" : fault, want.fault);
  Made m;
  m.page_size = o.page_size;
  m.kind = "payroll";
  m.bytes = kvw::payrollYearFile(want).bytes;
  // Engine faults work on the finished file. A payroll fault was handed over in `want.fault` and
  // is in the bytes already, and applyFault would refuse its name.
  if (!payroll_fault) applyFault(m, fault);
  return m;
}

std::string joinPath(const std::string& dir, const std::string& name) { return dir + "/" + name; }

void writeMade(const std::string& path, const Made& m) { kvw::writeFile(path, m.bytes); }

// The sample payroll directory.
void makeSample(const std::string& dir) {
  std::filesystem::create_directories(dir);
  writeMade(joinPath(dir, kvw::configFileName()), makeFile("config", 512, "", 0, false));
  writeMade(joinPath(dir, kvw::systemFileName()), makeFile("system", 512, "", 0, false));
  writeMade(joinPath(dir, kvw::bankFileName()), makeFile("bank", 512, "", 24, false));

  struct Company {
    uint32_t number;
    const char* name;
    uint32_t page_size;
    bool field_fault;
    const char* fault;
  } companies[] = {
      {1, "Hexford Joinery Ltd", 512, false, "none"},
      {2, "Mill Lane Bakery", 512, true, "none"},          // a report ID of 0
      {3, "Riverside Garage", 512, false, "signature"},    // 0C 00 x 6 in the report IDs
      {4, "Castle Print Works", 512, false, "checksum:3"}, // page 3 fails its checksum
      {5, "Wessex Haulage Co", 2048, false, "none"},
      {6, "Station Road Dental", 2048, false, "duplicate-slot"},  // a slot id twice in page 2
  };
  for (const auto& c : companies) {
    Made m = makeFile("company", c.page_size, c.name, 0, c.field_fault);
    // duplicate-slot needs two records in one page, so the file is built anew with a second
    // record. The page size stays that of `m`, which applyFault relies on below.
    if (std::string(c.fault) == "duplicate-slot") {
      // Page 2 holds the company record and a payroll parameters record,
      // which is given the company record's slot id.
      kvw::DataFileBuilder b(c.page_size);
      // Added before the parameters record so that it gets the earlier slot; the fault then gives
      // the later slot the id of this one.
      b.setSpecial(kvw::SPECIAL_COMPANY, b.addRecord(kvw::TYPE_COMPANY, kvw::companyRecord(c.name)));
      b.addRecord(kvw::TYPE_PYPARAM, kvw::payrollParameters(0));
      m.bytes = b.finish();
    }
    applyFault(m, c.fault);
    writeMade(joinPath(dir, kvw::companyFileName(c.number)), m);
  }

  struct Year {
    uint32_t company, tax_year, page_size, employees;
    const char* fault;
  } years[] = {
      {1, 99, 512, 3, "none"},             // the 2248-byte employee layout
      {1, 110, 512, 4, "none"},
      {1, 111, 512, 4, "none"},
      {2, 110, 512, 3, "employee-field"},  // an employee's clock text runs on
      {2, 111, 512, 3, "crc"},             // an employee fails its record CRC
      {3, 110, 512, 3, "diff-past-end"},   // a difference code past the record
      {3, 111, 512, 3, "no-pydets"},       // no payroll details record
      {4, 110, 512, 3, "no-default"},      // no default employee record
      {4, 111, 512, 3, "chain-of-ten"},    // an archive chain of ten
      {5, 112, 2048, 12, "none"},          // the 2914-byte layout
      {6, 110, 512, 3, "missing-record"},  // an employee code key names no record
      {6, 111, 512, 3, "no-archives"},     // an employee without archives
      {5, 111, 2048, 6, "checksum:4"},     // page 4 fails its checksum
  };
  for (const auto& y : years) {
    // Fresh defaults for each file, so the archive count, the payroll details size and the shapes
    // are the same throughout the sample.
    PayrollOptions o;
    o.tax_year = y.tax_year;
    o.page_size = y.page_size;
    o.employees = y.employees;
    writeMade(joinPath(dir, kvw::payrollYearFileName(y.company, y.tax_year)), makePayroll(o, y.fault));
  }
}

std::vector<uint32_t> parseYears(const std::string& text) {
  std::vector<uint32_t> years;
  size_t start = 0;
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    std::string item = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    // The range covers both ways of writing a year, 92 to 123 and 1992 to 2023. The two lines
    // below bring 2011 to 111 and turn away what lies between, such as 150 or 1991.
    uint32_t year = parseNumber(item, 92, 2023, "tax year");
    if (year >= 1992) year -= 1900;
    if (year > 123) throw UsageError("bad tax year `" + item + "'");
    years.push_back(year);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  // Holds at least one year, since empty text is refused by parseNumber; payrollOptions takes
  // element 0 on that ground.
  return years;
}

// A bureau directory: every company has a company file and a payroll year
// file for each year. Files are written one at a time.
void makeBureau(const std::string& dir, uint32_t companies, const std::vector<uint32_t>& years,
                const PayrollOptions& base, const std::string& fault) {
  std::filesystem::create_directories(dir);
  writeMade(joinPath(dir, kvw::configFileName()), makeFile("config", base.page_size, "", 0, false));
  writeMade(joinPath(dir, kvw::systemFileName()), makeFile("system", base.page_size, "", 0, false));
  writeMade(joinPath(dir, kvw::bankFileName()), makeFile("bank", base.page_size, "", 40, false));
  for (uint32_t c = 1; c <= companies; ++c) {
    char name[40];
    std::snprintf(name, sizeof name, "Bureau Client %03u Ltd", c);
    writeMade(joinPath(dir, kvw::companyFileName(c)), makeFile("company", base.page_size, name, 0, false));
    for (size_t y = 0; y < years.size(); ++y) {
      PayrollOptions o = base;
      o.tax_year = years[y];
      // Only one file of the bureau is damaged: company 1, first year in the order given. If the
      // fault cannot be made there, the exception comes after the shared files and company 1's
      // company file have been written.
      bool damaged = c == 1 && y == 0;
      writeMade(joinPath(dir, kvw::payrollYearFileName(c, years[y])), makePayroll(o, damaged ? fault : "none"));
    }
  }
}

struct Args {
  std::vector<std::string> positional;
  std::map<std::string, std::string> options;
  bool has(const std::string& name) const { return options.count(name) != 0; }
  std::string get(const std::string& name, const std::string& otherwise) const {
    auto it = options.find(name);
    return it == options.end() ? otherwise : it->second;
  }
};

Args parseArgs(int argc, char** argv, int from, const std::vector<std::string>& known) {
  Args a;
  for (int i = from; i < argc; ++i) {
    std::string arg = argv[i];
    // Options and positional arguments may be mixed in any order, since each goes into its own
    // container.
    if (arg.rfind("--", 0) == 0) {
      if (std::find(known.begin(), known.end(), arg) == known.end()) throw UsageError("unknown option `" + arg + "'");
      if (i + 1 >= argc) throw UsageError("option " + arg + " wants a value");
      // The next argument is taken as the value even if it begins with "--". An option given twice
      // keeps its last value.
      a.options[arg] = argv[++i];
    } else {
      a.positional.push_back(arg);
    }
  }
  return a;
}

void checkFaultName(const std::string& want, bool payroll) {
  // Has to match the branches of applyFault: a fault added only there is refused here as unknown.
  static const char* engine[] = {"none",       "short",          "truncate",           "partial-page",
                                 "magic",      "version",        "page-size",          "page1",
                                 "checksum",   "link-past-end",  "overflow-back",      "primary-to-primary",
                                 "overflow-to-nonprimary",       "duplicate-slot",     "slot-id",
                                 "zero-slot",  "overrun-slot",   "free-units",         "piece-loop",
                                 "piece-size", "piece-type",     "piece-first",        "signature",
                                 "field"};
  // Drops a page suffix, so "checksum:4" is looked up as "checksum". The number itself is checked
  // later, in applyFault.
  std::string name = want.substr(0, want.find(':'));
  for (const char* e : engine)
    if (name == e) return;
  kvw::PayrollFault p;
  if (payroll && kvw::parsePayrollFault(want, p)) return;
  throw UsageError("unknown fault `" + want + "'");
}

PayrollOptions payrollOptions(const Args& a) {
  PayrollOptions o;
  o.page_size = parseNumber(a.get("--page-size", "512"), 64, 2048, "page size");
  o.employees = parseNumber(a.get("--employees", "4"), 0, 999999, "employee count");
  o.archives = parseNumber(a.get("--archives", "3"), 0, 65535, "archive count");
  // Of several years only the first counts. The bureau command does not accept this option, and
  // makeBureau sets the year of each file itself.
  if (a.has("--tax-year")) o.tax_year = parseYears(a.get("--tax-year", ""))[0];
  o.pay_details_size = parseNumber(a.get("--pay-details-size", "4131"), 4131, 4393, "payroll details size");
  // The range check above admits everything from 4131 to 4393, but only the two end values are
  // real sizes.
  if (o.pay_details_size != 4131 && o.pay_details_size != 4393) throw UsageError("bad payroll details size");
  if (a.has("--shapes")) {
    const std::string shapes = a.get("--shapes", "");
    if (shapes != "yes" && shapes != "no") throw UsageError("--shapes wants yes or no");
    o.shapes = shapes == "yes";
  }
  if (a.has("--employee-size")) {
    o.employee_size = parseNumber(a.get("--employee-size", ""), 0, 2914, "employee size");
    if (!kvw::isEmployeeSize(o.employee_size)) throw UsageError("bad employee size");
  }
  return o;
}

int run(int argc, char** argv) {
  // The empty message makes main print the usage text with no error line before it.
  if (argc < 2) throw UsageError("");
  std::string command = argv[1];
  if (command == "sample") {
    Args a = parseArgs(argc, argv, 2, {});
    if (a.positional.size() != 1) throw UsageError("sample wants one directory");
    makeSample(a.positional[0]);
    return 0;
  }
  if (command == "file") {
    Args a = parseArgs(argc, argv, 2,
                       {"--page-size", "--damage", "--name", "--banks", "--tax-year", "--employee-size",
                        "--employees", "--archives", "--pay-details-size", "--extra", "--shapes"});
    if (a.positional.size() != 2) throw UsageError("file wants KIND and PATH");
    const std::string& kind = a.positional[0];
    std::string fault = a.get("--damage", "none");
    // Done before any bytes are made, so a misspelt fault leaves no file behind.
    checkFaultName(fault, kind == "payroll");
    std::vector<kvw::TypedRecord> extra;
    if (a.has("--extra")) {
      if (kind == "payroll") throw UsageError("extra records are not made in payroll year files");
      extra = extraRecords(a.get("--extra", ""));
    }
    if (kind == "payroll") {
      Made m;
      try {
        m = makePayroll(payrollOptions(a), fault);
      } catch (const std::invalid_argument& e) {
        throw UsageError(e.what());
      }
      writeMade(a.positional[1], m);
      return 0;
    }
    uint32_t page_size = parseNumber(a.get("--page-size", "512"), 64, 2048, "page size");
    uint32_t banks = parseNumber(a.get("--banks", "20"), 0, 10000000, "bank count");
    if (kind != "bank") recordOf(kind, "", false);  // rejects unknown kinds as bad arguments
    Made m;
    try {
      m = makeFile(kind, page_size, a.get("--name", ""), banks, fault == "field", extra);
    } catch (const std::invalid_argument& e) {
      throw UsageError(e.what());
    }
    // Outside the try block, so a damage helper's exception reaches main as a failure with status
    // 1 and not as bad arguments.
    applyFault(m, fault);
    writeMade(a.positional[1], m);
    return 0;
  }
  if (command == "bureau") {
    Args a = parseArgs(argc, argv, 2,
                       {"--companies", "--years", "--employees", "--archives", "--page-size", "--damage",
                        "--employee-size", "--shapes"});
    if (a.positional.size() != 1) throw UsageError("bureau wants one directory");
    // Without this check payrollOptions would quietly fill in its own defaults of 4 employees and
    // 3 archives.
    for (const char* need : {"--companies", "--years", "--employees", "--archives"})
      if (!a.has(need)) throw UsageError(std::string("bureau wants ") + need);
    uint32_t companies = parseNumber(a.get("--companies", ""), 1, 999, "company count");
    std::vector<uint32_t> years = parseYears(a.get("--years", ""));
    std::string fault = a.get("--damage", "none");
    checkFaultName(fault, true);
    makeBureau(a.positional[0], companies, years, payrollOptions(a), fault);
    return 0;
  }
  throw UsageError("unknown command `" + command + "'");
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const UsageError& e) {
    // This handler must stay ahead of the one for std::exception, which would also match a
    // UsageError and end with status 1.
    if (*e.what()) std::fprintf(stderr, "kvwrite: %s\n", e.what());
    std::fputs(USAGE, stderr);
    return 2;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kvwrite: %s\n", e.what());
    return 1;
  }
}
