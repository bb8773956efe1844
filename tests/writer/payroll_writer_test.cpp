// The coded records of payroll year files: the two codes on their worked
// examples and in round trips, the default records byte for byte where
// their layout pins them, stored employee records, and whole files.
#include "tools/writer/payroll_writer.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>

#include "tools/writer/damage.h"
#include "tools/writer/records_writer.h"
#include "tools/writer/writer.h"

namespace {

using Bytes = std::vector<uint8_t>;

uint16_t g16(const Bytes& f, size_t at) { return uint16_t(f[at] | (f[at + 1] << 8)); }
uint32_t g32(const Bytes& f, size_t at) { return uint32_t(g16(f, at)) | (uint32_t(g16(f, at + 2)) << 16); }

bool fixedText(const Bytes& r, size_t at, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (r[at + i] == 0) return false;
  return r[at + n] == 0;
}

TEST(PayrollCodes, WorkedExamples) {
  // 0x05 + 2 bytes: skip 1, copy 2.
  Bytes base(8, '.');
  Bytes out = kvw::applyDifferenceCode(base, Bytes{0x05, 'x', 'y', 0xFF});
  EXPECT_EQ(std::string(out.begin(), out.end()), ".xy.....");
  // 0x9A 0x10 + 10 bytes: skip 272, copy 10.
  Bytes big(300, 0);
  Bytes code = {0x9A, 0x10};
  for (int i = 0; i < 10; ++i) code.push_back(uint8_t('0' + i));
  code.push_back(0xFF);
  out = kvw::applyDifferenceCode(big, code);
  EXPECT_EQ(out[271], 0);
  EXPECT_EQ(std::string(out.begin() + 272, out.begin() + 282), "0123456789");
  EXPECT_EQ(out[282], 0);
  // 03 a b c 02 x gives abcxx; a run count of 0 has no run byte.
  out = kvw::runLengthDecode(Bytes{3, 'a', 'b', 'c', 2, 'x'});
  EXPECT_EQ(std::string(out.begin(), out.end()), "abcxx");
  out = kvw::runLengthDecode(Bytes{1, 'q', 0, 0, 3, 'z'});
  EXPECT_EQ(std::string(out.begin(), out.end()), "qzzz");
  // The end code alone leaves the base as it was.
  EXPECT_EQ(kvw::applyDifferenceCode(base, Bytes{0xFF}), base);
  // Faults the decoders refuse: past the record, no end code, cut groups.
  EXPECT_THROW(kvw::applyDifferenceCode(Bytes(10), Bytes{0x9A, 0x10, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 0xFF}),
               std::invalid_argument);
  EXPECT_THROW(kvw::applyDifferenceCode(base, Bytes{0x05, 'x', 'y'}), std::invalid_argument);
  EXPECT_THROW(kvw::runLengthDecode(Bytes{3, 'a', 'b'}), std::invalid_argument);
  EXPECT_THROW(kvw::runLengthDecode(Bytes{0, 2}), std::invalid_argument);
}

TEST(PayrollCodes, RoundTripsOnAwkwardData) {
  std::mt19937 rng(11);
  std::vector<Bytes> inputs = {{}, {7}, Bytes(1000, 0), Bytes(256, 'a'), Bytes(255, 'a'), Bytes(600)};
  for (size_t i = 0; i < 600; ++i) inputs.back()[i] = uint8_t(rng());  // no runs: literal groups of 255
  Bytes mixed;
  for (int i = 0; i < 3000; ++i) mixed.push_back(i % 97 < 40 ? ' ' : uint8_t(rng() % 4));
  inputs.push_back(mixed);
  inputs.push_back(kvw::defaultEmployeeRecord());
  for (const auto& in : inputs) {
    SCOPED_TRACE(in.size());
    Bytes code = kvw::runLengthCode(in);
    EXPECT_EQ(kvw::runLengthDecode(code), in);
  }
  // The default employee record is mostly blanks and zeros: it codes small.
  EXPECT_LT(kvw::runLengthCode(kvw::defaultEmployeeRecord()).size(), 1200u);

  // Difference codes: sparse changes, dense changes, changes far apart
  // (skips above 2047), changes at both ends, and none.
  Bytes base(2914);
  for (size_t i = 0; i < base.size(); ++i) base[i] = uint8_t(i * 13);
  std::vector<std::vector<size_t>> changes = {
      {}, {0}, {2913}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17},
      {5, 2600}, {1800, 1803, 1806, 1900}, {31, 32, 64, 2047, 2048, 2049}};
  std::vector<size_t> dense;
  for (size_t i = 0; i < 2914; i += 1 + rng() % 5) dense.push_back(i);
  changes.push_back(dense);
  for (const auto& at : changes) {
    Bytes target = base;
    for (size_t i : at) target[i] ^= 0x5A;
    Bytes code = kvw::differenceCode(base, target);
    EXPECT_EQ(code.back(), 0xFF);
    EXPECT_EQ(kvw::applyDifferenceCode(base, code), target) << at.size();
  }
  // A change only after a skip of 1792 or more with 15 bytes to copy must
  // not make the entry byte 0xFF.
  Bytes target = base;
  for (size_t i = 2000; i < 2030; ++i) target[i] ^= 1;
  EXPECT_EQ(kvw::applyDifferenceCode(base, kvw::differenceCode(base, target)), target);
}

TEST(PayrollDefaults, EmployeeRecordByteForByte) {
  Bytes r = kvw::defaultEmployeeRecord();
  ASSERT_EQ(r.size(), 2914u);
  // A sample of the texts: blanks to full width, then the NUL.
  struct Text {
    size_t at, n;
  } texts[] = {{0, 6},    {27, 25},   {157, 25},  {183, 20},  {204, 15},  {220, 13},  {427, 6},
               {452, 6},  {583, 6},   {590, 10},  {601, 25},  {627, 15},  {652, 6},   {696, 15},
               {730, 20}, {940, 20},  {961, 20},  {1045, 20}, {1585, 20}, {1915, 20}, {1948, 20},
               {2080, 20}, {2308, 7}, {2434, 7},  {2644, 20}, {2665, 20}, {2686, 20}, {2719, 20},
               {2822, 13}, {2864, 13}};
  for (const auto& t : texts) {
    EXPECT_TRUE(fixedText(r, t.at, t.n)) << t.at;
    EXPECT_EQ(r[t.at], ' ') << t.at;
  }
  // a/pay refs: seven blanks and a NUL.
  for (size_t at : {643u, 712u}) {
    EXPECT_EQ(std::string(r.begin() + at, r.begin() + at + 7), "       ");
    EXPECT_EQ(r[at + 7], 0);
  }
  for (size_t at : {234u, 241u, 426u, 434u, 451u, 459u, 651u, 1453u, 1474u, 1495u, 1516u, 2187u})
    EXPECT_EQ(r[at], ' ') << at;
  EXPECT_EQ(g16(r, 13), 3);
  EXPECT_EQ(g16(r, 15), 3);
  EXPECT_EQ(g16(r, 19), 0);
  for (size_t k = 0; k < 4; ++k) EXPECT_EQ(g16(r, 283 + 32 * k + 30), 1);
  EXPECT_EQ(r[425], 'A');
  EXPECT_EQ(r[582], 'C');
  EXPECT_EQ(int32_t(g32(r, 566)), -1);
  EXPECT_EQ(int16_t(g16(r, 1303)), -1);
  EXPECT_EQ(int16_t(g16(r, 1341)), -1);
  EXPECT_EQ(g16(r, 1375), 1);
  EXPECT_EQ(int32_t(g32(r, 1549)), -1);
  EXPECT_EQ(int16_t(g16(r, 1579)), -1);
  for (size_t k = 0; k < 4; ++k) EXPECT_EQ(int32_t(g32(r, 2308 + 42 * k + 32)), -1);
  // Pattern block: positions 0..6 read 0 4 4 4 4 4 0, then again; the last
  // three positions are 0.
  EXPECT_EQ(r[1066], 0x04);  // positions 0 and 1
  EXPECT_EQ(r[1067], 0x44);  // 2 and 3
  EXPECT_EQ(r[1068], 0x44);  // 4 and 5
  EXPECT_EQ(r[1069], 0x00);  // 6 and 7
  EXPECT_EQ(r[1070], 0x44);  // 8 and 9
  EXPECT_EQ(r[1296], 0x40);  // 460 -> 4, 461 -> 0
  EXPECT_EQ(r[1297], 0x00);  // 462 (a multiple of 7) -> 0, 463 -> 0
  EXPECT_EQ(r[1298], 0x00);  // 464 and 465
  // Numbers not named hold zero: the totals area, for one.
  for (size_t at = 1379; at < 1453; ++at) EXPECT_EQ(r[at], 0) << at;
}

TEST(PayrollDefaults, PayslipHeadingsByteForByte) {
  Bytes r = kvw::defaultPayslipHeadings();
  ASSERT_EQ(r.size(), 3412u);
  for (size_t at = 0; at < 30; at += 2) EXPECT_EQ(g16(r, at), (at == 10 || at == 20) ? 1 : 0) << at;
  for (size_t k = 0; k < 6; ++k) EXPECT_TRUE(fixedText(r, 30 + 9 * k, 8));
  struct Item {
    size_t number;
    uint16_t type;
    const char* text;
  } items[] = {{1, 0, "                    "},  {99, 0, "                    "},
               {100, 15, "Misc Gross          "}, {101, 0, "Misc Net            "},
               {102, 7, "HP Accrual          "}, {103, 15, "SSP                 "},
               {104, 15, "SMP                 "}};
  for (const auto& it : items) {
    size_t at = 84 + 32 * (it.number - 1);
    EXPECT_EQ(g16(r, at), it.type) << it.number;
    EXPECT_EQ(std::string(r.begin() + at + 2, r.begin() + at + 22), it.text);
    EXPECT_TRUE(fixedText(r, at + 2, 20));
    EXPECT_TRUE(fixedText(r, at + 23, 8));
  }
  EXPECT_EQ(r[2739], 0);
}

TEST(PayrollRecords, StoredEmployeeExpandsAndCarriesItsCrc) {
  Bytes def = kvw::defaultEmployeeRecord();
  kvw::EmployeeDetails want;
  want.code = "E00042";
  want.number = 42;
  want.name = "Jane Smith";
  want.last_run_period = 3;
  Bytes target = kvw::employeeRecord(want);
  ASSERT_EQ(target.size(), 2914u);
  EXPECT_EQ(std::string(target.begin(), target.begin() + 6), "E00042");
  EXPECT_EQ(g32(target, 7), 42u);
  EXPECT_EQ(std::string(target.begin() + 27, target.begin() + 37), "Jane Smith");
  kvw::put16(target, 21, 2);  // cancel flag 2 travels in byte 1

  for (uint32_t size : {2248u, 2894u, 2914u}) {
    SCOPED_TRACE(size);
    Bytes stored = kvw::storedEmployee(target, def, size, 7, 0x04);
    EXPECT_EQ(stored[0], 7);
    EXPECT_EQ(stored[1], 0x06);
    // Expanding as a reader does: the default's first `size` bytes, the
    // differences, the CRC with offset 21 zeroed, then the cancel flag.
    Bytes out = kvw::applyDifferenceCode(Bytes(def.begin(), def.begin() + size),
                                         Bytes(stored.begin() + 6, stored.end()));
    out[21] = out[22] = 0;
    EXPECT_EQ(kvw::crc16(out), g16(stored, 4));
    EXPECT_EQ(kvw::employeeRecordCrc(target, size), g16(stored, 4));
    out[21] = stored[1] & 3;
    EXPECT_TRUE(std::equal(out.begin(), out.end(), target.begin()));
  }
  // The CRC ignores the cancel flag but not the byte after the size.
  Bytes other = target;
  other[21] = 0;
  EXPECT_EQ(kvw::employeeRecordCrc(other, 2248), kvw::employeeRecordCrc(target, 2248));
  other[2248] ^= 1;
  EXPECT_EQ(kvw::employeeRecordCrc(other, 2248), kvw::employeeRecordCrc(target, 2248));
  other[2247] ^= 1;
  EXPECT_NE(kvw::employeeRecordCrc(other, 2248), kvw::employeeRecordCrc(target, 2248));

  // Payslip headings: the cancel flag in byte 0, the rest as differences.
  Bytes headings = kvw::payslipHeadings(3, 12);
  kvw::put16(headings, 4, 1);
  Bytes stored = kvw::storedPayslipHeadings(headings);
  EXPECT_EQ(stored[0], 1);
  Bytes out = kvw::applyDifferenceCode(kvw::defaultPayslipHeadings(), Bytes(stored.begin() + 1, stored.end()));
  out[4] = stored[0];
  EXPECT_EQ(out, headings);

  // A DEFREC: coded length, inner type, the run-length code.
  Bytes defrec = kvw::defaultCodedRecord(0x105, Bytes(def.begin(), def.begin() + 2248));
  EXPECT_EQ(g16(defrec, 0), defrec.size() - 4);
  EXPECT_EQ(g16(defrec, 2), 0x105);
  EXPECT_EQ(kvw::runLengthDecode(Bytes(defrec.begin() + 4, defrec.end())), Bytes(def.begin(), def.begin() + 2248));
}

TEST(PayrollRecords, EmployeeSizesByTaxYear) {
  struct Case {
    uint32_t year, size;
  } cases[] = {{92, 2248}, {99, 2248}, {100, 2352}, {101, 2802}, {102, 2878}, {103, 2878}, {104, 2890},
               {105, 2890}, {106, 2894}, {111, 2894}, {112, 2914}, {123, 2914}};
  for (const auto& c : cases) EXPECT_EQ(kvw::employeeSizeForYear(c.year), c.size) << c.year;
  EXPECT_TRUE(kvw::isEmployeeSize(2352));
  EXPECT_FALSE(kvw::isEmployeeSize(2900));
}

TEST(PayrollRecords, PayrollDetailsFields) {
  using namespace kvw::pay_details_field;
  for (size_t size : {4131u, 4393u}) {
    Bytes r = kvw::payrollDetails(size);
    ASSERT_EQ(r.size(), size);
    for (size_t k = 0; k < 12; ++k) EXPECT_LT(int16_t(g16(r, FIRST_WEEKS + 2 * k)), int16_t(g16(r, FIRST_WEEKS + 2 * k + 2)));
    EXPECT_EQ(g16(r, FIRST_WEEKS + 24), 54);
    struct Text {
      size_t at, n;
    } texts[] = {{BACS_USER, 6}, {PERMIT, 12}, {ACCOUNTS_OFFICE, 16}, {TAX_DISTRICT, 3},
                 {TAX_DISTRICT_NAME, 40}, {EMPLOYER_CODE, 6}, {COC_NUMBER, 9}};
    for (const auto& t : texts) EXPECT_TRUE(fixedText(r, t.at, t.n)) << t.at;
    Bytes headings = kvw::defaultPayslipHeadings();
    EXPECT_TRUE(std::equal(headings.begin(), headings.end(), r.begin() + HEADINGS));
  }
  EXPECT_THROW(kvw::payrollDetails(4000), std::invalid_argument);
}

// A minimal record reader over finished files, independent of the builder.
struct FileView {
  const Bytes& f;
  uint32_t P;
  size_t slotOf(uint32_t rid) const {
    for (size_t s : kvw::slotOffsets(f, P, rid & 0xFFFFFF))
      if (f[s + 1] == rid >> 24) return s;
    return 0;
  }
  Bytes read(uint32_t rid) const {
    size_t s = slotOf(rid);
    if (!s) return {};
    if (!(f[s + 3] & 0x80)) return Bytes(f.begin() + s + 4, f.begin() + s + f[s] * 16);
    size_t size = g16(f, s + 4);
    Bytes out;
    for (int guard = 0; guard < 1000 && out.size() < size && s; ++guard) {
      size_t part = std::min<size_t>(f[s] * 16 - 14, size - out.size());
      out.insert(out.end(), f.begin() + s + 14, f.begin() + s + 14 + part);
      uint32_t next = g32(f, s + 10);
      s = (next & 0xFFFFFF) ? slotOf(next) : 0;
    }
    return out;
  }
  uint16_t type(uint32_t rid) const { return g16(f, slotOf(rid) + 2) & 0x7FFF; }
  std::map<uint32_t, uint32_t> specials() const {
    Bytes dir = read(kvw::recordId(1, 1));
    std::map<uint32_t, uint32_t> out;
    for (size_t i = 0; i < g16(dir, 0); ++i) out[g32(dir, 2 + 8 * i)] = g32(dir, 6 + 8 * i);
    return out;
  }
};

// Expands a stored employee or archive record of a finished file the way
// the file format defines it, following base slots within the page.
Bytes expandStored(const FileView& v, uint32_t rid, const Bytes& def, uint32_t size, int depth = 0) {
  if (depth >= 9) throw std::runtime_error("chain longer than nine");  // depth 9: the tenth record
  Bytes stored = v.read(rid);
  Bytes base = stored[0] == 0 ? Bytes(def.begin(), def.begin() + size)
                              : expandStored(v, kvw::recordId(rid & 0xFFFFFF, stored[0]), def, size, depth + 1);
  base.resize(size);
  Bytes out = kvw::applyDifferenceCode(base, Bytes(stored.begin() + 6, stored.end()));
  out[21] = out[22] = 0;
  if (kvw::crc16(out) != g16(stored, 4)) throw std::runtime_error("crc");
  out[21] = stored[1] & 3;
  return out;
}

TEST(PayrollFile, CleanFileHoldsWhatItSays) {
  for (uint32_t P : {512u, 2048u}) {
    SCOPED_TRACE(P);
    kvw::PayrollYearSpec want;
    want.tax_year = 99;
    want.page_size = P;
    want.employees = 5;
    want.archives = 12;  // longer than one chain
    auto file = kvw::payrollYearFile(want);
    FileView v{file.bytes, P};
    auto sp = v.specials();
    EXPECT_EQ(sp.at(0xFF020105), file.default_employee);
    EXPECT_EQ(sp.at(0xFF020107), file.default_headings);
    EXPECT_TRUE(sp.count(0xFF010001) && sp.count(0xFF010002) && sp.count(0xFF010003));
    EXPECT_EQ(v.type(file.default_employee), kvw::TYPE_DEFREC);
    EXPECT_EQ(v.type(file.pay_details), kvw::TYPE_PYDETS);
    EXPECT_EQ(v.read(file.pay_details).size(), 4131u);
    Bytes defrec = v.read(file.default_employee);
    Bytes def = kvw::runLengthDecode(Bytes(defrec.begin() + 4, defrec.begin() + 4 + g16(defrec, 0)));
    ASSERT_EQ(def.size(), 2248u);  // tax year 99
    EXPECT_TRUE(std::equal(def.begin(), def.end(), kvw::defaultEmployeeRecord().begin()));

    ASSERT_EQ(file.employee_records.size(), 5u);
    ASSERT_EQ(file.archive_records.size(), 60u);
    int based_on_archive = 0;
    for (size_t i = 0; i < file.archive_records.size(); ++i) {
      uint32_t rid = file.archive_records[i];
      EXPECT_EQ(v.type(rid), kvw::TYPE_ARCHIVE);
      Bytes a = expandStored(v, rid, def, 2248);
      EXPECT_EQ(g32(a, 7), 1 + i / 12);              // employee number
      EXPECT_EQ(g16(a, 17), 1 + i % 12);             // last run tax period
      EXPECT_EQ(g16(a, 23), i % 12 == 11 ? 1 : 0);  // archive position
      based_on_archive += v.read(rid)[0] != 0;
    }
    EXPECT_GT(based_on_archive, 0);
    for (uint32_t rid : file.employee_records) {
      Bytes e = expandStored(v, rid, def, 2248);
      EXPECT_TRUE(fixedText(e, 27, 25));
      EXPECT_NE(e[27], ' ');
    }
    for (uint32_t page = 1; size_t(page) * P <= file.bytes.size(); ++page)
      EXPECT_EQ(kvw::crc16(std::span<const uint8_t>(&file.bytes[kvw::pageOffset(P, page)], P)), 0);
  }
}

TEST(PayrollFile, FaultsLandWhereNamed) {
  auto make = [](kvw::PayrollFault fault, uint32_t page_size = 512) {
    kvw::PayrollYearSpec want;
    want.fault = fault;
    want.page_size = page_size;
    want.employees = 3;
    return kvw::payrollYearFile(want);
  };
  const uint32_t size = kvw::employeeSizeForYear(111);
  {
    auto f = make(kvw::PayrollFault::crc_mismatch);
    FileView v{f.bytes, 512};
    Bytes def = kvw::defaultEmployeeRecord();
    def.resize(size);
    EXPECT_EQ(f.damaged_record, f.employee_records[0]);
    EXPECT_THROW(expandStored(v, f.employee_records[0], def, size), std::runtime_error);
    EXPECT_NO_THROW(expandStored(v, f.employee_records[1], def, size));
  }
  {
    auto f = make(kvw::PayrollFault::difference_past_end);
    FileView v{f.bytes, 512};
    Bytes def = kvw::defaultEmployeeRecord();
    EXPECT_THROW(expandStored(v, f.employee_records[0], def, size), std::invalid_argument);
  }
  {
    auto f = make(kvw::PayrollFault::chain_of_ten);
    FileView v{f.bytes, 512};
    Bytes def = kvw::defaultEmployeeRecord();
    // Ten archives in one page, each based on the one before.
    std::set<uint32_t> pages;
    for (size_t i = 0; i < 10; ++i) pages.insert(f.archive_records[i] & 0xFFFFFF);
    EXPECT_EQ(pages.size(), 1u);
    EXPECT_EQ(f.damaged_record, f.archive_records[9]);
    EXPECT_NO_THROW(expandStored(v, f.archive_records[8], def, size));
    EXPECT_THROW(expandStored(v, f.archive_records[9], def, size), std::runtime_error);
  }
  {
    auto f = make(kvw::PayrollFault::missing_default);
    FileView v{f.bytes, 512};
    EXPECT_EQ(v.specials().count(0xFF020105), 0u);
  }
  {
    auto f = make(kvw::PayrollFault::no_pay_details);
    EXPECT_EQ(f.pay_details, 0u);
  }
  {
    auto f = make(kvw::PayrollFault::key_missing_record, 2048);
    FileView v{f.bytes, 2048};
    EXPECT_EQ(f.damaged_record & 0xFFFFFF, f.employee_records[0] & 0xFFFFFF);
    EXPECT_EQ(v.slotOf(f.damaged_record), 0u);
  }
  {
    auto f = make(kvw::PayrollFault::no_archives);
    EXPECT_EQ(f.archive_records.size(), 6u);  // the first employee has none
  }
}

}  // namespace
