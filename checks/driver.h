// The per-file check driver: the application callback of discovery. It
// prints headings, opens and locks each selected company, counts the files
// and hands each one to the check procedure of its kind; every checked file
// leaves a result entry for the run summaries.
#pragma once

#include <cstdint>
#include <list>
#include <set>
#include <string>
#include <string_view>

#include "checks/check_queue.h"
#include "core/error_notes.h"
#include "core/run_state.h"
#include "discovery/discovery.h"

namespace kv {

struct ResultEntry {
  uint32_t kind = 0;
  uint32_t company = 0;
  uint32_t number = 0;
  uint32_t errors = 0;
};

struct ResultDirectory {
  std::string path;
  std::list<ResultEntry> entries;
};

// What the run's report follows of the checks, told in the run's process
// in the order of the output (after a worker's output is replayed), so
// that it is the same however many workers check the files.
struct CheckedFile {
  uint32_t kind = 0;
  uint32_t company = 0;
  uint32_t number = 0;  // the tax year of a payroll year file, else 0
  std::string directory;
  std::string path;  // as its error lines name it
};
enum CompanyLock : uint32_t { LOCK_TAKEN = 0, LOCK_HELD_ELSEWHERE = 1, LOCK_NOT_TAKEN = 2 };
struct CheckedCompany {
  uint32_t company = 0;
  std::string directory;
  CompanyLock lock = LOCK_NOT_TAKEN;
  bool has_name = false;
  std::string name;
};
// A table of functions rather than a class with virtual functions: it is
// called while the process exits after a fatal error, when a sanitizer's
// check of a virtual call may fail (it needs the system, which may have run
// out of descriptors). Each function is given `context`.
struct CheckObserver {
  void* context = nullptr;
  // A selected company's group begins (its lock taken or not).
  void (*company_begun)(void* context, const CheckedCompany& company) = nullptr;
  // A file's check begins; its errors and then its result follow.
  void (*file_begun)(void* context, const CheckedFile& file) = nullptr;
  // An error line, with what it names.
  void (*error_reported)(void* context, const ErrorNote& error) = nullptr;
  // A file's check ended with `errors` errors; `stopped` when the stop key
  // was seen before it was done; `checks_run` the checks begun on it
  // (CHECK_RUN_ bits).
  void (*file_ended)(void* context, uint32_t errors, bool stopped, uint32_t checks_run) = nullptr;
};

// The check driver of a run: the directory heading waiting to be printed,
// the company its group has open (and locked), the places already told as
// not searched, the observer and the check results. Made by the run's top,
// which passes it to discovery as the context of onDiscoveryEvent; the
// files it finds go to `queue`.
class CheckDriver {
 public:
  CheckDriver(RunState& run, CheckQueue& queue);
  ~CheckDriver();
  CheckDriver(const CheckDriver&) = delete;
  CheckDriver& operator=(const CheckDriver&) = delete;

  RunState& run() const { return run_; }
  CheckQueue& queue() const { return queue_; }
  // The engine the run's files and companies are opened through.
  Engine& engine() const { return queue_.engine(); }

  // The observer of the run (null: none).
  void setObserver(const CheckObserver* observer) { observer_ = observer; }
  // The results of the run, directories in order of first use.
  const std::list<ResultDirectory>& results() const { return results_; }
  void clearResults() { results_.clear(); }

  // Sets the directory heading pending (start of the run), forgets the
  // places told, takes the notes the output keeps for the run, and checks
  // files at once, one after another, until the run allows workers.
  void reset();
  // The search entry whose walk the next events belong to.
  void setSearch(const SearchSpec& spec) { spec_ = &spec; }
  // Discovery callback; `user` is the CheckDriver, its search entry set
  // (setSearch). 0 or STOP_CODE.
  static int onDiscoveryEvent(uint32_t code, DiscoveryEvent& event, void* user);
  // Names a place that could not be searched (once, however often it is
  // met) and keeps it for the summary: `quiet` ones at level 5 only.
  void reportUnsearchedPlace(std::string_view place, std::string_view reason, bool quiet);
  void addCheckResult(uint32_t kind, uint32_t company, uint32_t number, const std::string& directory,
                      uint32_t errors);
  // Checks the file a task the driver queued names (in a worker, or at
  // once).
  void runQueuedCheck(std::string_view task);

 private:
  int discoveryEvent(uint32_t code, DiscoveryEvent& event);
  void count(uint32_t counter);
  void addResultNow(uint32_t kind, uint32_t company, uint32_t number, std::string_view directory,
                    uint32_t errors);
  void resultNow(uint32_t kind, uint32_t company, uint32_t number, std::string_view directory, uint32_t errors,
                 bool stopped, uint32_t checks_run);
  void addUnsearchedNow(std::string_view place, std::string_view reason, bool quiet);
  void onNote(std::string_view note);
  void onFileNote(std::string_view note);
  void onCompanyNote(std::string_view note);
  void writeHeadingIfPending(const std::string& directory);
  void closeOpenCompany();
  void companyBegin(const DiscoveryEvent& event, const SearchSpec& spec);
  void placeUnsearched(const DiscoveryEvent& event, const SearchSpec& spec);
  void fileFound(const DiscoveryEvent& event, const SearchSpec& spec);

  RunState& run_;
  CheckQueue& queue_;
  const SearchSpec* spec_ = nullptr;
  const CheckObserver* observer_ = nullptr;
  // Set at the start of the run and by each directory's begin event; the
  // heading is printed before the first company or file of the directory.
  bool heading_pending_ = true;
  // The company opened (and locked) by the current company group.
  CompanyPtr open_company_;
  // The places already told as not searched.
  std::set<std::string> places_told_;
  std::list<ResultDirectory> results_;
};

// Configuration, system, company and bank files. 0 or STOP_CODE.
int checkDataFile(CheckDriver& driver, uint32_t kind, uint32_t company, const std::string& directory);

}  // namespace kv
