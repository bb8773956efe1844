// Writes the seed corpus of the check fuzz target into a directory: data
// files from the writer, each behind the selector byte of the target (1:
// payroll year file, 0: a company-style file).
#include <cstdio>
#include <string>
#include <vector>

#include "tools/writer/damage.h"
#include "tools/writer/index_writer.h"
#include "tools/writer/payroll_writer.h"
#include "tools/writer/records_writer.h"
#include "tools/writer/writer.h"

namespace {

// Puts the selector in front of the file's bytes. The fuzz target takes its options from byte 0
// and checks only what follows, so the data file itself starts at offset 1 of the seed and can't
// be opened as it stands.
void seed(const std::string& dir, const std::string& name, uint8_t selector, const std::vector<uint8_t>& file) {
  std::vector<uint8_t> bytes;
  bytes.reserve(file.size() + 1);
  bytes.push_back(selector);
  bytes.insert(bytes.end(), file.begin(), file.end());
  kvw::writeFile(dir + "/" + name, bytes);
}

}  // namespace

int main(int argc, char** argv) {
  // Exactly one argument is accepted. Exit status 2 means wrong usage, 1 a failure while building
  // or writing a seed.
  if (argc != 2) {
    std::fprintf(stderr, "usage: check_fuzz_seeds DIR\n");
    return 2;
  }
  const std::string dir = argv[1];
  try {
    std::vector<std::vector<uint8_t>> banks;
    // Counting from 10 keeps the suffix at two digits, so the codes run from 100010 to 100021, all
    // different and six digits long.
    for (int i = 0; i < 12; ++i) banks.push_back(kvw::bankRecord("1000" + std::to_string(10 + i), "Bank", "Branch"));
    seed(dir, "bank", 0, kvw::bankFile(banks));
    // With bit 0 clear the target stores its input under the bank file's name, so this seed and
    // the next two are checked as a bank file despite their contents.
    seed(dir, "company", 0, kvw::companyFile(kvw::companyRecord("Acme Ltd")));
    seed(dir, "config", 0, kvw::configFile(kvw::configRecord()));
    seed(dir, "system", 0, kvw::systemFile(kvw::systemRecord(kvw::SystemLayout::E)));

    // Long records across pages, and a small page size.
    kvw::DataFileBuilder builder(128);
    builder.addRecord(kvw::TYPE_BANK, kvw::bankRecord("112233", "First", "Branch"));
    // 700 bytes can't fit in five pages of 128 (640 bytes), so this record spans at least six.
    builder.addRecord(0x0200, std::vector<uint8_t>(700, 0x5A));
    builder.addRecord(kvw::TYPE_DEFREC, kvw::defaultCodedRecord(0x0109, std::vector<uint8_t>(40, 1)));
    seed(dir, "long-records", 0, builder.finish());

    // Payroll year files, small, clean and with each fault of the writer.
    const std::pair<const char*, kvw::PayrollFault> faults[] = {
        {"clean", kvw::PayrollFault::none},
        {"crc", kvw::PayrollFault::crc_mismatch},
        {"diff-past-end", kvw::PayrollFault::difference_past_end},
        {"chain-of-ten", kvw::PayrollFault::chain_of_ten},
        {"no-default", kvw::PayrollFault::missing_default},
        {"no-pydets", kvw::PayrollFault::no_pay_details},
        {"missing-record", kvw::PayrollFault::key_missing_record},
        {"no-archives", kvw::PayrollFault::no_archives},
        {"field", kvw::PayrollFault::field},
    };
    for (const auto& [name, fault] : faults) {
      // A new spec for each seed keeps one fault's settings out of the next.
      kvw::PayrollYearSpec spec;
      spec.employees = 2;
      spec.archives = 2;
      spec.payslip_runs = 1;
      spec.fault = fault;
      // Bit 1 stays clear: with it set the target would stamp correct checksums and undo the crc
      // fault.
      seed(dir, std::string("payroll-") + name, 1, kvw::payrollYearFile(spec).bytes);
    }
    // The key checks (selector bit 2): key faults, the sound shapes, and
    // long records whose pieces disagree.
    const std::pair<const char*, kvw::PayrollFault> key_faults[] = {
        {"keys-clean", kvw::PayrollFault::none},
        {"key-other-number", kvw::PayrollFault::key_other_number},
        {"keys-swapped", kvw::PayrollFault::keys_swapped},
        {"code-key-archive", kvw::PayrollFault::code_key_archive},
        {"id-key-other", kvw::PayrollFault::id_key_other},
        {"employee-no-key", kvw::PayrollFault::employee_no_key},
        {"archive-no-key", kvw::PayrollFault::archive_no_key},
    };
    for (const auto& [name, fault] : key_faults) {
      kvw::PayrollYearSpec spec;
      spec.employees = 3;
      spec.archives = 3;
      spec.payslip_runs = 1;
      spec.fault = fault;
      spec.shapes = true;
      // 1 | 4 is 5: a payroll year file with the key checks on and its checksums left as written.
      seed(dir, std::string("payroll-") + name, 1 | 4, kvw::payrollYearFile(spec).bytes);
    }
    {
      kvw::DataFileBuilder pieces(128);
      pieces.addRecord(kvw::TYPE_BANK, kvw::bankRecord("112233", "First", "Branch"));
      // The id is kept because the change below is made in the finished bytes, where it tells
      // which record to alter.
      const uint32_t long_record = pieces.addRecord(0x0200, std::vector<uint8_t>(700, 0x5A));
      std::vector<uint8_t> bytes = pieces.finish();
      kvw::setPieceField(bytes, 128, long_record, kvw::PieceField::size, 716);
      // Selector 4 leaves bit 0 clear, so the key checks run on a bank file here.
      seed(dir, "long-record-pieces", 4, bytes);
    }
    kvw::PayrollYearSpec old;
    // The target checks each payroll input as tax year 111, so this file is built for a different
    // year from the one asked for.
    old.tax_year = 99;
    old.employees = 2;
    old.archives = 3;
    old.payslip_runs = 1;
    seed(dir, "payroll-1999", 1, kvw::payrollYearFile(old).bytes);
  } catch (const std::exception& e) {
    // The first exception ends the run; seeds after it are not written.
    std::fprintf(stderr, "check_fuzz_seeds: %s\n", e.what());
    return 1;
  }
  return 0;
}
