// The per-file check driver: the application callback of discovery. It
// prints headings, opens and locks each selected company, counts the files
// and hands each one to the check procedure of its kind; every checked file
// leaves a result entry for the run summaries.
#pragma once

#include <cstdint>
#include <list>
#include <string>
#include <string_view>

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
