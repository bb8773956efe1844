// The state of one run of kvcheck.
//
// A run is one object, made by the program's top and handed to everything
// that checks, counts or prints for it: the options, the search list, the
// stop request, the error counters, the per-file counters of the checks and
// the output live here, at their start values until the command line is
// read. Each worker and each test has a run of its own.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include "core/output_state.h"
#include "platform/platform.h"

namespace kv {

// The status by which every procedure passes a stop request to its caller.
constexpr int STOP_CODE = 32767;

// Error categories: the kind of check in progress, printed in error lines.
enum ErrorCategory : int {
  CAT_FILE = 0,
  CAT_PAGE = 1,
  CAT_INDEX = 2,
  CAT_RECORD = 3,
  CAT_DATA = 4,
  CAT_CHK = 5,
};

// Run options from the command line.
struct RunOptions {
  bool beep = false;              // -a
  bool summarise_bad = false;     // -b
  bool check_data = false;        // -d
  bool summarise_errors = false;  // -e
  std::string error_file_name = "duvirav.err";
  bool keep_error_file = false;   // -e with a file name
  bool check_signature = false;   // -f
  bool summarise_good = false;    // -g
  bool show_search = false;       // -h
  bool check_indexes = false;     // -i
  std::string report_file_name;   // -j: the run's report for scripts
  bool check_keys = false;        // -k
  uint32_t listing_level = 0;     // -l
  bool check_pages = false;       // -p
  bool check_records = false;     // -r
  uint32_t summary_level = 0;     // -s
  uint32_t verbosity = 2;         // -v
};

// Walk modes of a search entry.
constexpr uint32_t WALK_THIS_DIR = 0;
constexpr uint32_t WALK_TREE = 1;
constexpr uint32_t WALK_EVERYWHERE = 3;

// One place to search, with the data files wanted there.
struct SearchSpec {
  bool want_all = false;
  bool want_config = false;
  bool want_system = false;
  bool want_bank = false;
  std::array<uint8_t, 125> companies{};  // bit c: company c (1 to 999)
  uint32_t walk_mode = WALK_THIS_DIR;
  std::string path;  // absolute and normalised, or "*" for walk mode 3
  // The search argument that named the place, as typed (empty for the
  // current directory), and whether the place's path is too long to walk.
  std::string typed;
  bool too_long = false;

  bool wantsCompany(uint32_t c) const {
    return c < 1000 && (companies[c / 8] >> (c % 8)) & 1;
  }
  void addCompany(uint32_t c) {
    if (c < 1000) companies[c / 8] |= uint8_t(1u << (c % 8));
  }
};

// A place the run could not search: a search path, a directory of a walk
// that could not be listed or was too long to enter, or a data file passed
// over because its path was too long. `reason` is one of the fixed texts
// ("no such directory", "not a directory", "permission denied", "path too
// long", "system error N"). A place met under a walk of every file system,
// or a folder a system keeps at the root of a volume, is `counted_only`:
// named at level 5 alone, counted, and it leaves the exit status alone.
struct UnsearchedPlace {
  std::string path;
  std::string reason;
  bool counted_only = false;
};

// What a payroll file's expansion may be told to do otherwise, for tests
// that compare the ways: each way gives the same results.
struct ExpansionTuning {
  // The expansions tell the employee check which steps an archive shares
  // with the archive it is based on (off: every step of the check runs on
  // every record).
  bool employee_changes = true;
  // An archive expanded on an archive kept from its page takes over that
  // archive's expanded record instead of copying it (the base is then
  // expanded again should another record need it; off: it is copied and
  // stays kept).
  bool base_taking = true;
  // A page is taken as unchanged since its archives' copy was taken from it
  // when the page cache has not read into its buffer since (off: the bytes
  // are compared each time).
  bool page_read_checks = true;
  // A record whose difference code is longer than this many bytes, and for
  // which the employee check is told nothing of its changes, has its record
  // CRC made over the whole record rather than from the changes its runs
  // make (0: the program's own length for this processor; 1: every such
  // record with a run; SIZE_MAX: none).
  size_t whole_record_crc_code = 0;
};

// Asks the run for the values of the carried state in `fields` (a worker's
// question, answered once every check before its own is replayed).
// The hook is called with the context it was set with.
using CarriedAskHook = void (*)(void* context, uint32_t fields);

struct RunState {
  RunOptions options;
  std::list<SearchSpec> search_list;

  int stop_requested = 0;  // 1 once the user pressed Escape
  // The console the stop key is read from and the end-of-run tone sounded
  // on (the process's terminal: kept when the run is set back).
  Console console;
  int lock_failed = 0;     // the company registry gave up a lock

  // Error state (error lines, counters).
  int error_category = CAT_FILE;
  std::string current_file_label;
  uint32_t scan_errors = 0;
  uint32_t file_errors = 0;
  uint32_t total_errors = 0;

  // The checks begun on the file being checked (CHECK_RUN_ bits).
  uint32_t checks_run = 0;

  // Counters of the scans (progress and summary lines).
  uint32_t page_count = 0;
  uint32_t record_count = 0;

  // Payroll year file state, advanced by record data validation.
  uint32_t employee_count = 0;
  uint32_t archive_count = 0;
  uint32_t payslip_headings_count = 0;
  bool pay_details_found = false;
  uint32_t records_tax_year = 0;    // tax year of the records under check
  uint32_t file_employee_size = 0;  // stored size of this file's employee records

  // Of the state one file's check leaves for the next (the error category,
  // the records' tax year, the file employee size), the values this
  // process holds for certain. A worker checking a file starts knowing
  // none, and asks the run for one it reads before setting it.
  uint32_t carried_known = 7;

  // Run counters of the check driver.
  uint32_t files_checked = 0;
  uint32_t company_files = 0;
  uint32_t payroll_files = 0;
  uint32_t config_files = 0;
  uint32_t system_files = 0;
  uint32_t bank_files = 0;

  // A fatal error ended the run: its message.
  bool fatal_error = false;
  std::string fatal_message;

  // How payroll files' records are expanded: switches that tests set to
  // compare the ways (the program leaves them as they are).
  ExpansionTuning expansion_tuning;

  // The places that could not be searched, in the order the run met them
  // (kept by the run's own process, in the order of its output).
  std::vector<UnsearchedPlace> unsearched_places;

  // Where the carried state is asked for when this process does not hold it
  // (null: taken as it is).
  CarriedAskHook carried_ask_hook = nullptr;
  void* carried_ask_context = nullptr;

  // Everything the run prints goes through its output.
  Output output;
};

// The checks of a file, as bits of `checks_run`.
constexpr uint32_t CHECK_RUN_SIGNATURE = 1;
constexpr uint32_t CHECK_RUN_PAGES = 2;
constexpr uint32_t CHECK_RUN_INDEXES = 4;
constexpr uint32_t CHECK_RUN_RECORDS = 8;
constexpr uint32_t CHECK_RUN_DATA = 16;
constexpr uint32_t CHECK_RUN_CROSS = 32;
constexpr uint32_t CHECK_RUN_KEYS = 64;

// The state a file's check leaves for the next file's check. It is read
// and set through these, so that a worker (which checks files out of turn)
// can ask the run for a value it has not set itself.
constexpr uint32_t CARRIED_CATEGORY = 1;
constexpr uint32_t CARRIED_TAX_YEAR = 2;
constexpr uint32_t CARRIED_EMPLOYEE_SIZE = 4;
constexpr uint32_t CARRIED_ALL = 7;

struct CarriedState {
  uint32_t known = 0;  // which of the values below hold
  int32_t error_category = CAT_FILE;
  uint32_t records_tax_year = 0;
  uint32_t file_employee_size = 0;
};
// The values `run` holds, with the ones it holds for certain.
CarriedState carriedState(const RunState& run);
// Takes the values `state` holds; they are then known.
void takeCarriedState(RunState& run, const CarriedState& state);
// Asks for the values of `fields` (through the hook; without one they are
// taken as they are). The answer sets only those of `fields` not yet known.
void askCarried(RunState& run, uint32_t fields);
void setCarriedAskHook(RunState& run, CarriedAskHook hook, void* context = nullptr);

inline int errorCategory(RunState& run) {
  if (!(run.carried_known & CARRIED_CATEGORY)) askCarried(run, CARRIED_CATEGORY);
  return run.error_category;
}
inline void setErrorCategory(RunState& run, int category) {
  run.error_category = category;
  run.carried_known |= CARRIED_CATEGORY;
}
inline uint32_t recordsTaxYear(RunState& run) {
  if (!(run.carried_known & CARRIED_TAX_YEAR)) askCarried(run, CARRIED_TAX_YEAR);
  return run.records_tax_year;
}
inline void setRecordsTaxYear(RunState& run, uint32_t tax_year) {
  run.records_tax_year = tax_year;
  run.carried_known |= CARRIED_TAX_YEAR;
}
inline uint32_t fileEmployeeSize(RunState& run) {
  if (!(run.carried_known & CARRIED_EMPLOYEE_SIZE)) askCarried(run, CARRIED_EMPLOYEE_SIZE);
  return run.file_employee_size;
}
inline void setFileEmployeeSize(RunState& run, uint32_t size) {
  run.file_employee_size = size;
  run.carried_known |= CARRIED_EMPLOYEE_SIZE;
}

// Sets every option, counter and flag of `run` back to its start value, and
// gives it a fresh output (with no channels, error file, journal or hooks);
// the text makers registered and the console stay, as they belong to the
// program's code and to the process.
void resetRunState(RunState& run);

// STOP_CODE if the user has asked to stop (Escape), else 0. Never waits.
int pollStop(RunState& run);
// The stop test of every loop: `run.stop_requested`, then pollStop.
inline bool stopRequested(RunState& run) { return run.stop_requested != 0 || pollStop(run) != 0; }

}  // namespace kv
