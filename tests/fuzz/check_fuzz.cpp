// Fuzz target: the whole check of one data file, on any bytes.
//
// The first input byte chooses the check: bit 0 set checks the rest of the
// input as company 1's payroll year file for tax year 111, clear as the bank
// file (the check of configuration, system, company and bank files). With
// bit 1 set every whole page gets a correct checksum first (page size from
// the header), so that mutations reach the structures behind the checksum.
// With bit 2 set the key checks (-k) run too. Every other check is
// switched on; no output channel is open, so
// nothing is printed. A crash, a hang, a leak or an undefined operation
// is a finding.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "checks/driver.h"
#include "checks/engine_reports.h"
#include "checks/scans.h"
#include "core/naming.h"
#include "core/output.h"
#include "core/run_state.h"
#include "engine/coding.h"
#include "engine/crc16.h"
#include "engine/engine.h"
#include "platform/platform.h"
#include "tests/common/test_engine.h"

namespace {

constexpr uint32_t COMPANY = 1;
constexpr uint32_t TAX_YEAR = 111;

std::string directory;
// The run the inputs are checked for, as the program's top holds one.
kv::RunState run;

// Sets up the program's hooks once, as the run does at start-up.
void setUp() {
  kv::platformInit();
  kv::setEngineErrorHook(kvtest::testEngine(), kv::engineErrorCallback, nullptr);
  kv::setEngineErrorContext(kvtest::testEngine(), &run);
  run.output.openChannels(nullptr, nullptr, nullptr);
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/kvfuzz.XXXXXX";
  if (!mkdtemp(pattern.data())) std::abort();
  directory = pattern;
  // Each input's file is removed after its check; the directory at the end.
  std::atexit([] { rmdir(directory.c_str()); });
}

void startRun(bool keys) {
  kv::RunOptions& options = run.options;
  kv::resetRunState(run);
  options.check_signature = options.check_pages = options.check_indexes = true;
  options.check_records = options.check_data = true;
  options.check_keys = keys;
  options.listing_level = 5;
  options.verbosity = 5;
}

// Stamps the checksum of every whole page of `file`.
void stampPages(std::vector<uint8_t>& file) {
  const uint32_t page_size = kv::u16(file, 12);
  if (page_size < 64 || page_size > 2048) return;
  for (size_t at = 0; at + page_size <= file.size(); at += page_size) {
    uint16_t crc = kv::crc16(std::span<const uint8_t>(file.data() + at, page_size - 2));
    file[at + page_size - 2] = uint8_t(crc & 0xFF);
    file[at + page_size - 1] = uint8_t(crc >> 8);
  }
}

bool writeInput(const std::string& path, const uint8_t* data, size_t size) {
  FILE* out = std::fopen(path.c_str(), "wb");
  if (!out) return false;
  bool ok = std::fwrite(data, 1, size, out) == size;
  return std::fclose(out) == 0 && ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = (setUp(), true);
  (void)ready;
  if (size < 1) return 0;
  const bool payroll = data[0] & 1;
  const uint32_t kind = payroll ? kv::KIND_PAYROLL_YEAR : kv::KIND_BANK;
  const uint32_t number = payroll ? TAX_YEAR : 0;
  const uint32_t company = payroll ? COMPANY : 0;
  const std::string path = kv::buildFilePath(kind, company, number, kv::EXT_DAT, directory);
  std::vector<uint8_t> file(data + 1, data + size);
  if (data[0] & 2) stampPages(file);
  if (path.empty() || !writeInput(path, file.data(), file.size())) std::abort();
  startRun((data[0] & 4) != 0);
  kv::CheckQueue queue{run, kvtest::testEngine()};
  kv::CheckDriver driver(run, queue);
  if (payroll) {
    kv::checkPayrollYearFile(driver, COMPANY, TAX_YEAR, directory);
  } else {
    kv::checkDataFile(driver, kind, 0, directory);
  }
  std::remove(path.c_str());
  return 0;
}
