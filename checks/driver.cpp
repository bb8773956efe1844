// The per-file check driver: the application callback of discovery.
//
// Discovery reports each directory's data files in a fixed order, grouped
// by company. The driver prints the directory heading before the first
// thing it prints for a directory, opens and locks each selected company
// for the span of its group, counts the files by kind, and hands each file
// to the check procedure of its kind. Every checked file leaves one
// ResultEntry in check_results for the run summaries.
#include "checks/driver.h"

#include <cstdio>

#include "app/core/output.h"
#include "app/core/run_state.h"
#include "checks/scans.h"
#include "discovery/naming.h"
#include "engine/engine.h"

namespace kv {

std::list<ResultDirectory> check_results;

namespace {

// The company name read for the heading: at most 35 characters.
constexpr size_t COMPANY_NAME_SIZE = 41;

// Set at the start of the run and by each directory's begin event; the
// heading is printed before the first company or file of the directory.
bool heading_pending = true;
// The company opened (and locked) by the current company group.
CompanyPtr open_company;

// The directory the checks are given: dir_path without its trailing "/",
// except the root "/" itself.
std::string checkDirectory(const DiscoveryEvent& event) {
  std::string directory = event.dir_path != nullptr ? event.dir_path : "";
  if (directory.size() > 1 && directory.back() == '/') directory.pop_back();
  return directory;
}

void writeHeadingIfPending(const std::string& directory) {
  if (!heading_pending) return;
  heading_pending = false;
  printAt2("%s\n", directory.c_str());
  printAt4("\n");
}

void closeOpenCompany() {
  if (open_company != nullptr) closeCompany(open_company);
  open_company.reset();
}

void companyBegin(const DiscoveryEvent& event, const SearchSpec& spec) {
  // A company left open by an interrupted group is closed, so its lock
  // does not outlive the group.
  closeOpenCompany();
  if (!spec.wantsCompany(event.company)) return;

  ++run.company_files;
  const std::string directory = checkDirectory(event);
  writeHeadingIfPending(directory);

  char long_heading[64];
  char short_heading[64];
  std::snprintf(long_heading, sizeof long_heading, "\nCompany %u: ", event.company);
  std::snprintf(short_heading, sizeof short_heading, "  Checking company %u: ", event.company);
  printEither(3, 3, long_heading, 2, short_heading);

  run.lock_failed = 0;
  if (openCompany(event.company, directory.c_str(), 0, open_company) != 0) {
    open_company.reset();
    printAt2(run.lock_failed ? "unable to lock company file.\n" : "cannot open company file.\n");
    return;
  }
  char name[COMPANY_NAME_SIZE] = {};
  if (readCompanyName(event.company, directory.c_str(), name, sizeof name) != 0)
    printAt2("cannot open company file.\n");
  else
    printAt2("%s\n", name);
}

void fileFound(const DiscoveryEvent& event, const SearchSpec& spec) {
  if (event.company != 0 && !spec.wantsCompany(event.company)) return;

  const std::string directory = checkDirectory(event);
  switch (event.kind) {
    case KIND_CONFIG:
      if (!spec.want_config) return;
      ++run.config_files;
      break;
    case KIND_SYSTEM:
      if (!spec.want_system) return;
      ++run.system_files;
      break;
    case KIND_COMPANY:
      break;
    case KIND_PAYROLL_YEAR:
      ++run.payroll_files;
      break;
    case KIND_BANK:
      if (!spec.want_bank) return;
      ++run.bank_files;
      break;
    default:
      return;
  }
  ++run.files_checked;
  writeHeadingIfPending(directory);

  // Whatever the check returned, discovery goes on; a stop is answered at
  // the next event.
  if (event.kind == KIND_PAYROLL_YEAR) {
    checkPayrollYearFile(event.company, event.number, directory);
    printAt4("\n");
  } else {
    checkDataFile(event.kind, event.company, directory);
  }
}

}  // namespace

void resetCheckDriver() {
  heading_pending = true;
  open_company.reset();
}

int onDiscoveryEvent(uint32_t code, DiscoveryEvent& event, void* user) {
  if (stopRequested()) {
    // Nothing more is printed, but the lock of a company whose group ends
    // here is given back at once.
    if (code == DISC_COMPANY_END) closeOpenCompany();
    return STOP_CODE;
  }
  const SearchSpec& spec = *static_cast<const SearchSpec*>(user);

  switch (code) {
    case DISC_DIR_BEGIN:
      heading_pending = true;
      break;
    case DISC_DIR_END:
      printAt2("\n\n");
      break;
    case DISC_COMPANY_BEGIN:
      companyBegin(event, spec);
      break;
    case DISC_COMPANY_END:
      closeOpenCompany();
      printAt3("\n");
      break;
    case DISC_KIND_BEGIN:
      break;
    case DISC_KIND_END:
      endProgress(4);
      break;
    case DISC_FILE:
      fileFound(event, spec);
      break;
    default:
      break;
  }
  return 0;
}

void addCheckResult(uint32_t kind, uint32_t company, uint32_t number, const std::string& directory,
                    uint32_t errors) {
  // Directories compare exactly: on this system two spellings name two
  // directories.
  ResultDirectory* node = nullptr;
  for (ResultDirectory& candidate : check_results) {
    if (candidate.path == directory) {
      node = &candidate;
      break;
    }
  }
  if (node == nullptr) {
    check_results.push_back(ResultDirectory{directory, {}});
    node = &check_results.back();
  }
  node->entries.push_back(ResultEntry{kind, company, number, errors});
}

int checkDataFile(uint32_t kind, uint32_t company, const std::string& directory) {
  if (stopRequested()) return STOP_CODE;
  run.file_errors = 0;
  const RunOptions& options = run.options;
  if (!options.check_signature && !options.check_pages && !options.check_records &&
      !options.check_data)
    return 0;

  const std::string path = buildFilePath(kind, company, 0, EXT_DAT, directory);
  run.current_file_label = path;
  const std::string name = buildFileName(kind, company, 1, EXT_DAT);

  switch (kind) {
    case KIND_CONFIG:
      printAt2("  Checking configuration file: %s\n", name.c_str());
      break;
    case KIND_SYSTEM:
      printAt2("  Checking system file: %s\n", name.c_str());
      break;
    case KIND_BANK:
      printAt2("  Checking bank file: %s\n", name.c_str());
      break;
    case KIND_COMPANY:
      printAt3("  Checking company file: %s\n", name.c_str());
      break;
    default:
      break;
  }

  signatureScan(path.c_str());
  runEngineScans(path.c_str(), CheckEventHandler, nullptr);
  addCheckResult(kind, company, 0, directory, run.file_errors);

  if (stopRequested()) return STOP_CODE;
  printAt3("    %s found.\n", countPhraseCap(run.file_errors, "error"));
  return stopRequested() ? STOP_CODE : 0;
}

}  // namespace kv
