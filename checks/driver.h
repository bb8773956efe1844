// The per-file check driver: the application callback of discovery. It
// prints headings, opens and locks each selected company, counts the files
// and hands each one to the check procedure of its kind; every checked file
// leaves a result entry for the run summaries.
#pragma once

#include <cstdint>
#include <list>
#include <string>
#include <string_view>

#include "core/error_notes.h"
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
// out of descriptors).
struct CheckObserver {
  // A selected company's group begins (its lock taken or not).
  void (*company_begun)(const CheckedCompany& company);
  // A file's check begins; its errors and then its result follow.
  void (*file_begun)(const CheckedFile& file);
  // An error line, with what it names.
  void (*error_reported)(const ErrorNote& error);
  // A file's check ended with `errors` errors; `stopped` when the stop key
  // was seen before it was done; `checks_run` the checks begun on it
  // (CHECK_RUN_ bits).
  void (*file_ended)(uint32_t errors, bool stopped, uint32_t checks_run);
};
// The observer of the run (null: none).
void setCheckObserver(const CheckObserver* observer);

// The results of the run, directories in order of first use.
extern std::list<ResultDirectory> check_results;

// Discovery callback; `user` is the SearchSpec of the walk. 0 or STOP_CODE.
int onDiscoveryEvent(uint32_t code, DiscoveryEvent& event, void* user);
// Names a place that could not be searched (once, however often it is met)
// and keeps it for the summary: `quiet` ones at level 5 only.
void reportUnsearchedPlace(std::string_view place, std::string_view reason, bool quiet);
// Sets the directory heading pending (start of the run).
void resetCheckDriver();
void addCheckResult(uint32_t kind, uint32_t company, uint32_t number, const std::string& directory,
                    uint32_t errors);
// Checks the file a task the driver queued names (in a worker, or at once).
void runQueuedCheck(std::string_view task);
// Configuration, system, company and bank files. 0 or STOP_CODE.
int checkDataFile(uint32_t kind, uint32_t company, const std::string& directory);

}  // namespace kv
