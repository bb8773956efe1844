// Record expansion of payroll year files.
//
// A payroll year file stores its employee, archive and payslip headings
// records coded, not in their full layout:
//
//   Run-length code (default records, DEFREC records): groups of
//     n (1 byte), n literal bytes, r (1 byte), and a run byte when r > 0
//     (written r times); read until the coded bytes are used up exactly.
//   Difference code (employee, archive, payslip headings records): entries
//     applied on top of a base record already in the output; each moves the
//     output position on by a skip, then copies `count` literal bytes:
//       0x00-0x7F        skip (c >> 2) & 0x1F, count (c & 3) + 1
//       0x80-0xFE, b     skip ((c >> 4) & 7) * 256 + b, count c & 0x0F
//       0xFF             end of the code
//   Default record of type T (special record 0xFF020000 + T):
//     coded length L (2), not read (2), L bytes of run-length code.
//   Stored employee or archive record:
//     base slot (1, archives only: 0 = the default employee record, else an
//     archive in the same page), flags (1: bits 0-1 the cancel flag at
//     offset 21 of the expanded record, bit 2 an archive that is passed
//     over), not read (2), record CRC (2), difference code from offset 6.
//   Stored payslip headings record: cancel flag at offset 4 of the expanded
//     record (1), difference code from offset 1.
//   DEFREC record: coded length L (2), inner type (2), L bytes of
//     run-length code; expanded as the inner type followed by the record.
//
// Expanded employee and archive records are 2914 bytes: the file employee
// size from the codes, then zero bytes. Their record CRC (CRC-16/MCRF4XX)
// covers the first file-employee-size bytes with the field at offset 21
// set to 0. Expanded payslip headings records are 3412 bytes.
//
// Every function answers 0 on success and non-zero on failure and reports
// nothing itself: the payroll data scan reports a record that cannot be
// expanded. No step reads outside the stored record or writes outside the
// output.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "engine/coding.h"
#include "engine/engine.h"
#include "core/run_state.h"
#include "records/records.h"

namespace kv {

constexpr uint32_t EXPANDED_EMPLOYEE_SIZE = 2914;
constexpr uint32_t EXPANDED_PAYSLIP_HEADINGS_SIZE = 3412;
// The longest chain of archive records down to the default employee record.
constexpr uint32_t MAX_ARCHIVE_CHAIN = 9;

// The expansion of one payroll year file's coded records, with what it
// keeps from record to record: the file's default records, the archives
// expanded from the page being read (an archive's bases are earlier archives
// of its page) and how the record last expanded from a kept base differs
// from it. It belongs to the check of that file and goes with it.
class PayrollExpansion {
 public:
  // `file` (null: none) is the file whose default records are read;
  // `employee_size` the stored size of its employee layout (kept at most
  // 2914).
  explicit PayrollExpansion(DataFile* file = nullptr, uint32_t employee_size = 0, const ExpansionTuning& tuning = {});
  ~PayrollExpansion();
  PayrollExpansion(const PayrollExpansion&) = delete;
  PayrollExpansion& operator=(const PayrollExpansion&) = delete;

  DataFile* file() const;
  uint32_t employeeSize() const;
  // Another file, or another employee size: what was kept is dropped.
  void setFile(DataFile* file);
  void setEmployeeSize(uint32_t size);
  const ExpansionTuning& tuning() const;
  void setTuning(const ExpansionTuning& tuning);

  // The default record of `type` from the file, run-length expanded; fails
  // unless it fills `output` exactly. Reads at most output.size() bytes of
  // the stored record.
  int loadDefaultRecord(uint32_t type, std::span<uint8_t> output);
  // Steps of an employee or archive expansion once its base is in `output`
  // (2914 bytes): the differences, the record CRC test, the cancel flag at
  // offset 21 and the zero fill from the file employee size.
  int finishEmployeeExpansion(Bytes stored, std::span<uint8_t> output);
  // The same for a base whose record CRC is known (`base_crc`: the CRC of
  // the base in `output` over the file employee size, offset 21 taken as 0,
  // as a base that expanded has it in its stored CRC): the new record's CRC
  // is carried on from it over the bytes that the differences change, with
  // the same result and the same output.
  int finishEmployeeExpansion(Bytes stored, std::span<uint8_t> output, uint16_t base_crc);
  // `output` must be 2914 bytes.
  int expandEmployee(Bytes stored, std::span<uint8_t> output);
  // `page` is a copy of the record's page (number `page_number`), in which
  // the archive's base records are looked up. `output` must be 2914 bytes.
  int expandArchive(Bytes page, uint32_t page_number, Bytes stored, std::span<uint8_t> output);
  // The same for the stored record of slot `slot` of that page (0: none):
  // each archive expanded from a page is kept while that page is expanded
  // from, so the records based on it start from its expansion.
  int expandArchiveInSlot(Bytes page, uint32_t page_number, uint32_t slot, Bytes stored, std::span<uint8_t> output);
  // The archives of a page are expanded from a copy of it, held with the
  // archives kept from it: that copy of `page` (number `page_number`),
  // taken anew when the bytes differ. Valid until the next expansion of
  // another page, or a change of file or employee size.
  Bytes archivePage(Bytes page, uint32_t page_number);
  // expandArchiveInSlot without copying the result out: `expanded` gets
  // where it is, the record kept for the slot (valid as archivePage's copy
  // is, and until the slot is expanded again) or, for a slot that is not
  // kept, `scratch` (2914 bytes). On failure `expanded` is `scratch`, whose
  // bytes then mean nothing.
  int expandArchiveKept(Bytes page, uint32_t page_number, uint32_t slot, Bytes stored, std::span<uint8_t> scratch,
                        const uint8_t*& expanded);
  // expandArchiveKept for the payroll data scan, which also tells what the
  // employee check may take from it. `changes` is set, on success, to how
  // the record differs from the base it was expanded from, with the steps
  // of the employee check known to pass on that base, when the base is an
  // archive kept from the page with such steps (noteArchivePasses), else to
  // null. Valid until the next expansion. (A record based on the default
  // employee record is told nothing: it differs from the default in most
  // fields, and from the record checked before it in few.)
  int expandArchiveForCheck(Bytes page, uint32_t page_number, uint32_t slot, Bytes stored,
                            std::span<uint8_t> scratch, const uint8_t*& expanded, const EmployeeChanges*& changes);
  // The steps of the employee check known to pass, for the records' tax
  // year `tax_year`, on the archive last expanded for `slot` by
  // expandArchiveForCheck.
  void noteArchivePasses(uint32_t slot, uint64_t passes, uint32_t tax_year);
  // `output` must be 3412 bytes.
  int expandPayslipHeadings(Bytes stored, std::span<uint8_t> output);

  // Room for the data scan: a stored record as read, and an expanded record
  // (3412 bytes, null when the memory cannot be had).
  std::vector<uint8_t>& storedRecord();
  uint8_t* expandedRecord();

 private:
  struct Memos;
  std::unique_ptr<Memos> memos_;
};

// Run-length expands the first `coded_length` bytes of `code` into
// `output`; `produced` gets the number of bytes written. Fails when the
// coded length runs past `code`, a group runs past the coded bytes, or the
// output would exceed its size.
int runLengthExpand(Bytes code, uint32_t coded_length, std::span<uint8_t> output, uint32_t& produced);
// Applies a difference code to the base record in `output`. Fails when an
// entry would pass the output's size or the code ends without its end code.
int applyDifferences(Bytes code, std::span<uint8_t> output);

// The expanded length (at most `limit`) of `file`'s default record of
// `type`; reads at most `limit` bytes of the stored record.
int probeDefaultSize(DataFile& file, uint32_t type, uint32_t limit, uint32_t& size);
// The expanded size of a DEFREC record of `inner_type`: 2914 for EMP_REC,
// 3412 for CDPYARC, 0 for types that are not expanded.
uint32_t defaultCodedSize(uint32_t inner_type);
// Expands a DEFREC record as read into `output` (2 + defaultCodedSize
// bytes): the inner type, then the record. The inner type is written
// whatever the result.
int expandDefaultCoded(Bytes stored, std::span<uint8_t> output);

// The stored bytes of the record in slot `slot` of a page copy: the slot's
// data for a short record, the whole record read through the record store
// for a long one. 0; 1 when the page has no such slot; -1 otherwise.
int readStoredRecordInPage(DataFile& file, Bytes page, uint32_t page_number, uint32_t slot,
                           std::vector<uint8_t>& out);

}  // namespace kv
