// The per-file check driver: the application callback of discovery.
//
// Discovery reports each directory's data files in a fixed order, grouped
// by company. The driver prints the directory heading before the first
// thing it prints for a directory, opens and locks each selected company
// for the span of its group, counts the files by kind, and hands each file
// to the check procedure of its kind. Every checked file leaves one
// ResultEntry in the driver's results for the run summaries.
#include "checks/driver.h"

#include <cstdio>
#include <cstring>
#include <set>
#include <string_view>

#include "checks/check_queue.h"
#include "checks/scans.h"
#include "core/naming.h"
#include "core/output.h"
#include "core/run_state.h"
#include "engine/engine.h"

namespace kv {

namespace {

// The company name read for the heading: at most 35 characters.
constexpr size_t COMPANY_NAME_SIZE = 41;

// Notes kept with the output while files are checked by workers, so that
// the run's counts and results follow the files in order: a tag, then a
// counter's number, or a check result (kind, company, number and errors,
// then the directory).
constexpr char COUNT_NOTE = 'C';
constexpr char RESULT_NOTE = 'R';
// A place that could not be searched: a flag byte (1 quiet), the place, a
// NUL, the reason.
constexpr char UNSEARCHED_NOTE = 'U';
constexpr size_t RESULT_FIELDS = 6 * sizeof(uint32_t);
// For the run's report: a file's check begins (kind, company, number, the
// directory's size, then the directory and the file's path), and a
// company's group begins (company, lock, whether the name was read, the
// directory's size, then the directory and the name).
constexpr char FILE_NOTE = 'F';
constexpr char COMPANY_NOTE = 'K';

// The run counters of the driver, by their number in a note.
constexpr uint32_t RunState::*COUNTERS[] = {&RunState::files_checked, &RunState::company_files,
                                            &RunState::payroll_files, &RunState::config_files,
                                            &RunState::system_files, &RunState::bank_files};
enum Counter : uint8_t { FILES_CHECKED, COMPANY_FILES, PAYROLL_FILES, CONFIG_FILES, SYSTEM_FILES, BANK_FILES };

}  // namespace

void CheckDriver::count(uint32_t counter) {
  if (run_.output.journal() == nullptr) {
    ++(run_.*COUNTERS[counter]);
    return;
  }
  const char note[2] = {COUNT_NOTE, char(counter)};
  journalNote(run_, std::string_view(note, sizeof note));
}

void CheckDriver::addResultNow(uint32_t kind, uint32_t company, uint32_t number, std::string_view directory,
                               uint32_t errors) {
  // Directories compare by the system's rule (samePath): where names ignore
  // letter case, two spellings of one directory are one result directory,
  // shown as first spelt.
  ResultDirectory* node = nullptr;
  for (ResultDirectory& candidate : results_) {
    if (samePath(candidate.path, directory)) {
      node = &candidate;
      break;
    }
  }
  if (node == nullptr) {
    results_.push_back(ResultDirectory{std::string(directory), {}});
    node = &results_.back();
  }
  node->entries.push_back(ResultEntry{kind, company, number, errors});
}

void CheckDriver::addUnsearchedNow(std::string_view place, std::string_view reason, bool quiet) {
  run_.unsearched_places.push_back(UnsearchedPlace{std::string(place), std::string(reason), quiet});
}

void CheckDriver::resultNow(uint32_t kind, uint32_t company, uint32_t number, std::string_view directory,
                            uint32_t errors, bool stopped, uint32_t checks_run) {
  addResultNow(kind, company, number, directory, errors);
  if (observer_ != nullptr) observer_->file_ended(observer_->context, errors, stopped, checks_run);
}

namespace {

// A note of `fields` numbers and then `texts`, each text's size among the
// numbers before it.
template <size_t N>
std::string numberedNote(char tag, const uint32_t (&fields)[N], std::string_view text) {
  std::string note(1 + sizeof fields, tag);
  std::memcpy(note.data() + 1, fields, sizeof fields);
  note += text;
  return note;
}

}  // namespace

void CheckDriver::onFileNote(std::string_view note) {
  uint32_t fields[4];
  if (note.size() < 1 + sizeof fields) return;
  std::memcpy(fields, note.data() + 1, sizeof fields);
  const std::string_view texts = note.substr(1 + sizeof fields);
  if (fields[3] > texts.size()) return;
  observer_->file_begun(observer_->context, CheckedFile{fields[0], fields[1], fields[2],
                                                        std::string(texts.substr(0, fields[3])),
                                                        std::string(texts.substr(fields[3]))});
}

void CheckDriver::onCompanyNote(std::string_view note) {
  uint32_t fields[4];
  if (note.size() < 1 + sizeof fields) return;
  std::memcpy(fields, note.data() + 1, sizeof fields);
  const std::string_view texts = note.substr(1 + sizeof fields);
  if (fields[3] > texts.size() || fields[1] > LOCK_NOT_TAKEN) return;
  observer_->company_begun(observer_->context,
                           CheckedCompany{fields[0], std::string(texts.substr(0, fields[3])), CompanyLock(fields[1]),
                                          fields[2] != 0, std::string(texts.substr(fields[3]))});
}

void CheckDriver::onNote(std::string_view note) {
  if (note.size() >= 3 && note[0] == UNSEARCHED_NOTE) {
    const std::string_view rest = note.substr(2);
    const size_t end = rest.find('\0');
    if (end != std::string_view::npos) addUnsearchedNow(rest.substr(0, end), rest.substr(end + 1), note[1] == 1);
    return;
  }
  if (note.size() == 2 && note[0] == COUNT_NOTE && uint8_t(note[1]) < std::size(COUNTERS)) {
    ++(run_.*COUNTERS[uint8_t(note[1])]);
    return;
  }
  if (note.empty()) return;
  if (note[0] == RESULT_NOTE && note.size() >= 1 + RESULT_FIELDS) {
    uint32_t fields[6];
    std::memcpy(fields, note.data() + 1, RESULT_FIELDS);
    resultNow(fields[0], fields[1], fields[2], note.substr(1 + RESULT_FIELDS), fields[3], fields[4] != 0, fields[5]);
    return;
  }
  if (observer_ == nullptr) return;
  if (note[0] == FILE_NOTE) return onFileNote(note);
  if (note[0] == COMPANY_NOTE) return onCompanyNote(note);
  if (ErrorNote error; decodeErrorNote(note, error)) observer_->error_reported(observer_->context, error);
}

namespace {

// Tells the report, through the output, that a company's group begins.
void noteCompany(RunState& run, uint32_t company, const std::string& directory, CompanyLock lock, const char* name) {
  const uint32_t fields[4] = {company, lock, name != nullptr ? 1u : 0u, uint32_t(directory.size())};
  journalNote(run, numberedNote(COMPANY_NOTE, fields, directory + (name != nullptr ? name : "")));
}


// The directory the checks are given: dir_path as a directory is shown
// (no trailing separator unless it is a root).
std::string checkDirectory(const DiscoveryEvent& event) {
  return std::string(shownDirectory(event.dir_path != nullptr ? event.dir_path : ""));
}

}  // namespace

void CheckDriver::writeHeadingIfPending(const std::string& directory) {
  if (!heading_pending_) return;
  heading_pending_ = false;
  printAt2(run_, "%s\n", directory.c_str());
  printAt4(run_, "\n");
}

// The lock is given back once the group's checks are out.
void CheckDriver::closeOpenCompany() { queue_.queueCompanyClose(std::move(open_company_)); }

void CheckDriver::companyBegin(const DiscoveryEvent& event, const SearchSpec& spec) {
  // A company left open by an interrupted group is closed, so its lock
  // does not outlive the group.
  closeOpenCompany();
  if (!spec.wantsCompany(event.company)) return;

  count(COMPANY_FILES);
  const std::string directory = checkDirectory(event);
  writeHeadingIfPending(directory);

  char long_heading[64];
  char short_heading[64];
  std::snprintf(long_heading, sizeof long_heading, "\nCompany %u: ", event.company);
  std::snprintf(short_heading, sizeof short_heading, "  Checking company %u: ", event.company);
  printEither(run_, 3, 3, long_heading, 2, short_heading);

  run_.lock_failed = 0;
  // The lock file's spelling is looked for among the names discovery has
  // just listed of the directory.
  if (openCompany(engine(), event.company, directory.c_str(), 0, open_company_, event.listings) != 0) {
    open_company_.reset();
    noteCompany(run_, event.company, directory, run_.lock_failed ? LOCK_HELD_ELSEWHERE : LOCK_NOT_TAKEN, nullptr);
    printAt2(run_, run_.lock_failed ? "unable to lock company file.\n" : "cannot open company file.\n");
    return;
  }
  char name[COMPANY_NAME_SIZE] = {};
  if (readCompanyName(engine(), event.company, directory.c_str(), name, sizeof name) != 0) {
    noteCompany(run_, event.company, directory, LOCK_TAKEN, nullptr);
    printAt2(run_, "cannot open company file.\n");
  } else {
    noteCompany(run_, event.company, directory, LOCK_TAKEN, name);
    printAt2(run_, "%s\n", name);
  }
}

namespace {

// Whether the search wants the data file of this kind and company: one of
// the kinds that are checked, selected by the search entry.
bool wantsFile(const SearchSpec& spec, uint32_t kind, uint32_t company) {
  switch (kind) {
    case KIND_CONFIG:
      return spec.want_config;
    case KIND_SYSTEM:
      return spec.want_system;
    case KIND_BANK:
      return spec.want_bank;
    case KIND_COMPANY:
    case KIND_PAYROLL_YEAR:
      return spec.wantsCompany(company);
    default:
      return false;
  }
}

}  // namespace

void CheckDriver::placeUnsearched(const DiscoveryEvent& event, const SearchSpec& spec) {
  if (event.kind != 0 && !wantsFile(spec, event.kind, event.company)) return;
  std::string_view place = event.kind != 0 ? event.place : shownDirectory(event.place);
  // The root of a search is named as its argument was typed.
  if (event.at_root && !spec.typed.empty() && spec.walk_mode != WALK_EVERYWHERE) place = spec.typed;
  reportUnsearchedPlace(place, searchFailureText(event.failure, event.system_error), event.quiet);
}

void CheckDriver::fileFound(const DiscoveryEvent& event, const SearchSpec& spec) {
  if (!wantsFile(spec, event.kind, event.company)) return;

  const std::string directory = checkDirectory(event);
  switch (event.kind) {
    case KIND_CONFIG:
      count(CONFIG_FILES);
      break;
    case KIND_SYSTEM:
      count(SYSTEM_FILES);
      break;
    case KIND_PAYROLL_YEAR:
      count(PAYROLL_FILES);
      break;
    case KIND_BANK:
      count(BANK_FILES);
      break;
    default:  // a company file: counted with its company's heading
      break;
  }
  count(FILES_CHECKED);
  writeHeadingIfPending(directory);

  // Whatever the check returned, discovery goes on; a stop is answered at
  // the next event.
  // The task: kind, company and number, then the directory.
  const uint32_t fields[3] = {event.kind, event.company, event.number};
  std::string task(sizeof fields, '\0');
  std::memcpy(task.data(), fields, sizeof fields);
  task += directory;
  const uint32_t number = event.kind == KIND_PAYROLL_YEAR ? event.number : 0;
  queue_.queueCheck(buildFilePath(event.kind, event.company, number, EXT_DAT, directory), task);
}

void CheckDriver::runQueuedCheck(std::string_view task) {
  uint32_t fields[3];
  if (task.size() < sizeof fields) return;
  std::memcpy(fields, task.data(), sizeof fields);
  const std::string directory(task.substr(sizeof fields));
  {
    // The report learns of the file before anything its check reports.
    const uint32_t number = fields[0] == KIND_PAYROLL_YEAR ? fields[2] : 0;
    const std::string path = buildFilePath(fields[0], fields[1], number, EXT_DAT, directory);
    const uint32_t note_fields[4] = {fields[0], fields[1], number, uint32_t(directory.size())};
    journalNote(run_, numberedNote(FILE_NOTE, note_fields, directory + path));
  }
  if (fields[0] == KIND_PAYROLL_YEAR) {
    checkPayrollYearFile(*this, fields[1], fields[2], directory);
    printAt4(run_, "\n");
  } else {
    checkDataFile(*this, fields[0], fields[1], directory);
  }
}

CheckDriver::CheckDriver(RunState& run, CheckQueue& queue) : run_(run), queue_(queue) {}

CheckDriver::~CheckDriver() {
  // The output's note handler no longer reaches this driver.
  if (run_.output.note_context == this) run_.output.setNoteHandler(nullptr);
}

void CheckDriver::reset() {
  heading_pending_ = true;
  places_told_.clear();
  open_company_.reset();
  run_.output.setNoteHandler(
      [](void* driver, std::string_view note) { static_cast<CheckDriver*>(driver)->onNote(note); }, this);
  // Files are checked at once, one after another, until the run allows workers.
  queue_.start(1, [this](std::string_view task) { runQueuedCheck(task); });
}

int CheckDriver::onDiscoveryEvent(uint32_t code, DiscoveryEvent& event, void* user) {
  return static_cast<CheckDriver*>(user)->discoveryEvent(code, event);
}

int CheckDriver::discoveryEvent(uint32_t code, DiscoveryEvent& event) {
  queue_.pump();
  if (stopRequested(run_)) {
    // Nothing more is printed, but the lock of a company whose group ends
    // here is given back at once.
    if (code == DISC_COMPANY_END) closeOpenCompany();
    return STOP_CODE;
  }
  const SearchSpec& spec = *spec_;

  switch (code) {
    case DISC_DIR_BEGIN:
      heading_pending_ = true;
      break;
    case DISC_DIR_END:
      printAt2(run_, "\n\n");
      break;
    case DISC_COMPANY_BEGIN:
      companyBegin(event, spec);
      break;
    case DISC_COMPANY_END:
      closeOpenCompany();
      printAt3(run_, "\n");
      break;
    case DISC_KIND_BEGIN:
      break;
    case DISC_KIND_END:
      endProgress(run_, 4);
      break;
    case DISC_FILE:
      fileFound(event, spec);
      break;
    case DISC_UNSEARCHED:
      placeUnsearched(event, spec);
      break;
    default:
      break;
  }
  return 0;
}

void CheckDriver::reportUnsearchedPlace(std::string_view place, std::string_view reason, bool quiet) {
  // Each place once, however many walks meet it.
  if (!places_told_.insert(std::string(place)).second) return;
  reportUnsearched(run_, place, reason, quiet);
  if (run_.output.journal() == nullptr) return addUnsearchedNow(place, reason, quiet);
  // Kept with the output, so that the places come in its order.
  std::string note{UNSEARCHED_NOTE, char(quiet ? 1 : 0)};
  note.append(place);
  note.push_back('\0');
  note.append(reason);
  journalNote(run_, note);
}

void CheckDriver::addCheckResult(uint32_t kind, uint32_t company, uint32_t number, const std::string& directory,
                                 uint32_t errors) {
  // A check the stop key ended before its end is one not finished.
  const bool stopped = run_.stop_requested != 0;
  if (run_.output.journal() == nullptr)
    return resultNow(kind, company, number, directory, errors, stopped, run_.checks_run);
  // Kept with the output, so that results come in the order of the files.
  std::string note(1 + RESULT_FIELDS, RESULT_NOTE);
  const uint32_t fields[6] = {kind, company, number, errors, stopped ? 1u : 0u, run_.checks_run};
  std::memcpy(note.data() + 1, fields, RESULT_FIELDS);
  note += directory;
  journalNote(run_, note);
}

int checkDataFile(CheckDriver& driver, uint32_t kind, uint32_t company, const std::string& directory) {
  RunState& run = driver.run();
  if (stopRequested(run)) return STOP_CODE;
  run.file_errors = 0;
  run.checks_run = 0;
  const RunOptions& options = run.options;
  if (!options.check_signature && !options.check_pages && !options.check_records &&
      !options.check_data)
    return 0;

  const std::string path = buildFilePath(kind, company, 0, EXT_DAT, directory);
  run.current_file_label = path;
  const std::string name = buildFileName(kind, company, 1, EXT_DAT);

  switch (kind) {
    case KIND_CONFIG:
      printAt2(run, "  Checking configuration file: %s\n", name.c_str());
      break;
    case KIND_SYSTEM:
      printAt2(run, "  Checking system file: %s\n", name.c_str());
      break;
    case KIND_BANK:
      printAt2(run, "  Checking bank file: %s\n", name.c_str());
      break;
    case KIND_COMPANY:
      printAt3(run, "  Checking company file: %s\n", name.c_str());
      break;
    default:
      break;
  }

  FileCheck check(run, driver.engine(), path);
  signatureScan(check);
  runEngineScans(check, checkEvents(run), nullptr);
  driver.addCheckResult(kind, company, 0, directory, run.file_errors);

  if (stopRequested(run)) return STOP_CODE;
  printAt3(run, "    %s found.\n", countPhraseCap(run, run.file_errors, "error"));
  return stopRequested(run) ? STOP_CODE : 0;
}

}  // namespace kv
