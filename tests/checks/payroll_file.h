// Whole payroll year files for the tests: default records, employees coded
// against the default employee record, archives (each employee's first
// archive on the default, the others on the archive before it, in the same
// page), payslip headings, payroll details, and the three indexes over them.
// Record contents are the built-in defaults with a name, code and number,
// which pass every field check.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "records/records.h"
#include "tests/checks/coded_records.h"
#include "tools/writer/index_writer.h"
#include "tools/writer/records_writer.h"
#include "tools/writer/writer.h"

namespace codedtest {

struct PayrollEmployee {
  std::string code;  // 6 characters
  uint32_t number = 0;
  int archives = 1;
};

struct PayrollFileSpec {
  uint32_t page_size = 512;
  uint32_t employee_size = 2914;  // stored size of the employee layout
  bool default_employee = true;
  bool default_headings = true;
  bool pay_details = true;
  bool indexes = true;
  int headings = 1;
  std::vector<PayrollEmployee> employees = {{"ADAMS1", 1, 2}, {"BAKER1", 2, 1}};
  // Called with each stored record before it is added: 'E' employee, 'A'
  // archive, 'H' payslip headings; `index` counts records of that kind.
  std::function<void(char kind, int index, Buf& stored)> damage;
  // Called with each employee ('E') and archive ('A') record as expanded,
  // before it is coded (so that its record CRC is that of the edited bytes).
  std::function<void(char kind, int index, Buf& expanded)> edit;
  // The base of archive `a` of an employee: an earlier archive of the same
  // employee (0 to a - 1), or -1 for the default employee record. Unset:
  // the archive just before it.
  std::function<int(int a)> archive_base;
};

struct BuiltPayroll {
  std::vector<uint8_t> bytes;
  std::vector<uint32_t> employee_ids, archive_ids, headings_ids;
  uint32_t details_id = 0;
  std::vector<kvw::BuiltIndex> indexes;  // employee code, employee ID, pay details
};

inline void putText(Buf& b, size_t offset, size_t width, const std::string& text) {
  for (size_t k = 0; k < width; ++k) b[offset + k] = k < text.size() ? uint8_t(text[k]) : ' ';
  b[offset + width] = 0;
}

inline Buf builtInDefaultEmployee() {
  auto d = kv::defaultEmployeeRecord();
  return Buf(d.begin(), d.end());
}
inline Buf builtInDefaultHeadings() {
  auto d = kv::defaultPayslipHeadingsRecord();
  return Buf(d.begin(), d.end());
}

// An employee record of the file's stored size.
inline Buf employeeRecord(const PayrollEmployee& e, uint32_t size) {
  Buf r = builtInDefaultEmployee();
  putText(r, 0, 6, e.code);
  r[7] = uint8_t(e.number);
  r[8] = uint8_t(e.number >> 8);
  r[9] = uint8_t(e.number >> 16);
  r[10] = uint8_t(e.number >> 24);
  putText(r, 27, 25, "Smith " + e.code);
  r.resize(size);
  return r;
}

// Payroll details, 4131 bytes, with the built-in default payslip headings.
inline Buf payrollDetailsRecord() {
  Buf r(4131, 0);
  putText(r, 602, 6, "123456");
  putText(r, 619, 12, "");
  putText(r, 632, 16, "123PA00012345");
  putText(r, 649, 3, "123");
  putText(r, 653, 7, "A1234");
  putText(r, 661, 40, "Cardiff");
  putText(r, 702, 6, "");
  putText(r, 709, 9, "");
  const int16_t weeks[13] = {1, 5, 9, 14, 18, 22, 27, 31, 36, 40, 44, 48, 54};
  for (size_t k = 0; k < 13; ++k) {
    r[148 + 2 * k] = uint8_t(weeks[k]);
    r[149 + 2 * k] = uint8_t(uint16_t(weeks[k]) >> 8);
  }
  Buf headings = builtInDefaultHeadings();
  std::copy(headings.begin(), headings.end(), r.begin() + 719);
  return r;
}

inline BuiltPayroll buildPayrollFile(const PayrollFileSpec& spec) {
  kvw::DataFileBuilder builder(spec.page_size);
  BuiltPayroll built;
  const Buf default_employee = [&] {
    Buf d = builtInDefaultEmployee();
    d.resize(spec.employee_size);
    return d;
  }();
  const Buf default_headings = builtInDefaultHeadings();
  if (spec.default_employee) {
    uint32_t id = builder.addRecord(kvw::TYPE_DEFREC, defaultRecord(0x105, default_employee));
    builder.setSpecial(0xFF020000u + 0x105, id);
  }
  if (spec.default_headings) {
    uint32_t id = builder.addRecord(kvw::TYPE_DEFREC, defaultRecord(0x107, default_headings));
    builder.setSpecial(0xFF020000u + 0x107, id);
  }
  auto add = [&](char kind, int index, Buf stored, uint16_t type, uint32_t page) {
    if (spec.damage) spec.damage(kind, index, stored);
    return page ? builder.addRecordOnPage(page, type, stored) : builder.addRecord(type, stored);
  };

  std::vector<std::vector<uint8_t>> code_keys, id_keys, detail_keys;
  int archive_index = 0;
  for (size_t i = 0; i < spec.employees.size(); ++i) {
    const PayrollEmployee& e = spec.employees[i];
    Buf record = employeeRecord(e, spec.employee_size);
    if (spec.edit) spec.edit('E', int(i), record);
    uint8_t flags = record[21] & 3;
    uint32_t id = add('E', int(i), storedEmployee(0, flags, default_employee, record), kvw::TYPE_EMPLOYEE, 0);
    built.employee_ids.push_back(id);
    code_keys.push_back(kvw::employeeCodeKey(e.code, e.number, id));

    // Archives of this employee on a page of their own, chained.
    uint32_t page = e.archives > 0 ? builder.newRecordPage() : 0;
    std::vector<Buf> archives;
    std::vector<uint8_t> slots;
    for (int a = 0; a < e.archives; ++a) {
      Buf archive = record;
      archive[17] = uint8_t(a + 1);  // the last run tax period
      if (spec.edit) spec.edit('A', archive_index, archive);
      const int b = spec.archive_base ? spec.archive_base(a) : a - 1;
      const Buf& base = b >= 0 && b < a ? archives[size_t(b)] : default_employee;
      const uint8_t base_slot = b >= 0 && b < a ? slots[size_t(b)] : 0;
      uint32_t aid = add('A', archive_index++, storedEmployee(base_slot, flags, base, archive), kvw::TYPE_ARCHIVE, page);
      built.archive_ids.push_back(aid);
      id_keys.push_back(kvw::employeeIdKey(e.number, uint16_t(a + 1), 0, uint32_t(a + 1), 0, e.code, aid));
      archives.push_back(archive);
      slots.push_back(uint8_t(aid >> 24));
    }
  }
  for (int h = 0; h < spec.headings; ++h) {
    Buf headings = default_headings;
    headings[2] = uint8_t(h + 1);  // the run period
    built.headings_ids.push_back(
        add('H', h, storedPayslipHeadings(default_headings[4], default_headings, headings), kvw::TYPE_PAYSLIP_HEADINGS, 0));
  }
  if (spec.pay_details) {
    built.details_id = builder.addRecord(kvw::TYPE_PYDETS, payrollDetailsRecord());
    detail_keys.push_back(kvw::payDetailsKey(1, built.details_id));
  }
  if (spec.indexes) {
    built.indexes.push_back(kvw::buildIndex(builder, kvw::employeeCodeShape(), code_keys));
    built.indexes.push_back(kvw::buildIndex(builder, kvw::employeeIdShape(), id_keys));
    built.indexes.push_back(kvw::buildIndex(builder, kvw::payDetailsShape(), detail_keys));
  }
  built.bytes = builder.finish();
  return built;
}

}  // namespace codedtest
