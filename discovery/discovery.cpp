// Data file discovery.
//
// The walk lists each directory once; discovery notes which kinds,
// companies and numbers of ".dat" file it holds, and when the directory's
// entries are done it asks the system for each of them by exact name, in a
// fixed order: system, configuration and bank files, then each company in
// ascending number (company file, then payroll years in chronological
// order), then the numbered report files. The report order therefore does
// not depend on the order in which the system lists a directory. These
// listings of one directory, one for each company and one for each file,
// go through one listing memo, so a directory of many companies is read
// from the system once, not once for each of them, while it is unchanged.
#include "discovery/discovery.h"

#include <bitset>
#include <cstring>
#include <memory>

#include "core/naming.h"
#include "discovery/walk.h"

namespace kv {
namespace {

// Bits of DiscoveryEvent::found: kinds of ".dat" file seen in a directory.
constexpr uint32_t FOUND_ANY = 0x01;
constexpr uint32_t FOUND_SYSTEM = 0x02;
constexpr uint32_t FOUND_CONFIG = 0x04;
constexpr uint32_t FOUND_BANK = 0x08;
constexpr uint32_t FOUND_REPORT = 0x20;
constexpr uint32_t FOUND_COMPANY = 0x40;

// Exact listings admit neither directories nor hidden or system entries.
constexpr uint32_t LIST_PLAIN_FILES = 0;

bool testBit(const std::array<uint8_t, 125>& set, uint32_t n) {
  return n < 1000 && ((set[n / 8] >> (n % 8)) & 1) != 0;
}
void setBit(std::array<uint8_t, 125>& set, uint32_t n) {
  if (n < 1000) set[n / 8] |= uint8_t(1u << (n % 8));
}

// Clears the per-directory part of the record (code to walk_event).
void clearDirectoryPart(DiscoveryEvent& d) {
  d.code = 0;
  d.stopped_now = false;
  d.dir_path = "";
  d.found = 0;
  d.company_seen = {};
  d.number_seen = {};
  d.kind = 0;
  d.company = 0;
  d.number = 0;
  d.entry = nullptr;
  d.walk_code = 0;
  d.walk_event = nullptr;
}

// Sends one event to the application. True when this answer stops
// discovery; answers after a stop are ignored.
bool send(DiscoveryEvent& d, uint32_t code) {
  d.code = code;
  d.stopped_now = d.stopped;
  const int answer = d.callback(code, d, d.user);
  if (answer != 0 && !d.stopped) {
    d.stopped = true;
    d.result = answer;
    return true;
  }
  return false;
}

// Tells the application of a place that could not be searched.
void sendUnsearched(DiscoveryEvent& d, std::string_view place, uint32_t kind, uint32_t company, uint32_t number,
                    SearchFailure failure, uint32_t system_error, bool at_root, bool quiet) {
  const uint32_t saved[3] = {d.kind, d.company, d.number};
  d.kind = kind;
  d.company = company;
  d.number = number;
  d.entry = nullptr;
  d.place = place;
  d.failure = failure;
  d.system_error = system_error;
  d.at_root = at_root;
  d.quiet = quiet;
  send(d, DISC_UNSEARCHED);
  d.place = {};
  d.failure = SearchFailure::OTHER;
  d.system_error = 0;
  d.at_root = d.quiet = false;
  d.kind = saved[0];
  d.company = saved[1];
  d.number = saved[2];
}

// A look-up in the directory being reported failed: unless the directory
// is gone, it could not be searched to its end.
void sendLookupFailure(DiscoveryEvent& d) {
  const uint32_t error = lastSystemError();
  const SearchFailure failure = searchFailureOf(error);
  if (failure == SearchFailure::NO_SUCH_DIRECTORY || failure == SearchFailure::NOT_A_DIRECTORY) return;
  sendUnsearched(d, d.dir_path, 0, 0, 0, failure, error, false, false);
}

void sendKindEnd(DiscoveryEvent& d, uint32_t kind, uint32_t company) {
  d.kind_open = false;
  d.kind = kind;
  d.company = company;
  d.number = 0;
  d.entry = nullptr;
  send(d, DISC_KIND_END);
}

void reportFile(DiscoveryEvent& d, uint32_t kind, uint32_t company, uint32_t number,
                const DirEntry& entry) {
  if (!d.dir_open) {
    d.kind = d.company = d.number = 0;
    d.entry = nullptr;
    if (send(d, DISC_DIR_BEGIN)) return;
    d.dir_open = true;
  }
  if (company != 0 && !d.company_open) {
    d.kind = d.number = 0;
    d.company = company;
    d.entry = nullptr;
    if (send(d, DISC_COMPANY_BEGIN)) return;
    d.company_open = true;
  }
  if (!d.kind_open) {
    d.kind = kind;
    d.company = company;
    d.number = 0;
    d.entry = nullptr;
    if (send(d, DISC_KIND_BEGIN)) return;
    d.kind_open = true;
  }
  d.kind = kind;
  d.company = company;
  d.number = number;
  d.entry = &entry;
  send(d, DISC_FILE);
  d.entry = nullptr;
}

// Reports the ".dat" file of kind, company and number in the directory, if
// an exact listing still finds it as a plain file.
void reportKind(DiscoveryEvent& d, uint32_t kind, uint32_t company, uint32_t number) {
  if ((d.kind_filter != 0 && d.kind_filter != kind) ||
      (d.company_filter != 0 && d.company_filter != company) ||
      (d.number_filter != 0 && d.number_filter != number))
    return;

  const std::string path = buildFilePath(kind, company, number, EXT_DAT, d.dir_path);
  if (!path.empty()) {
    FindHandlePtr handle;
    DirEntry entry;
    int rc = findFirst(path.c_str(), handle, LIST_PLAIN_FILES, entry, d.listings);
    while (rc == 0 && !d.stopped) {
      FileClass name_class;
      if (classifyFileName(std::string_view(entry.name, strnlen(entry.name, sizeof entry.name)),
                           &name_class))
        reportFile(d, kind, company, name_class.number, entry);
      if (d.stopped || handle == nullptr) break;
      rc = findNext(*handle, entry);
    }
    if (rc < 0) sendLookupFailure(d);
    if (handle != nullptr) findClose(handle);
  }
  if (number == 0 && d.kind_open) sendKindEnd(d, kind, company);
}

void reportCompany(DiscoveryEvent& d, uint32_t company) {
  // Which kinds of this company's ".dat" files are here, and which years.
  std::bitset<20> kinds;
  std::bitset<100> years;
  const std::string pattern = buildFilePath(KIND_ANY, company, 0, EXT_DAT, d.dir_path);
  if (!pattern.empty()) {
    FindHandlePtr handle;
    DirEntry entry;
    int rc = findFirst(pattern.c_str(), handle, LIST_PLAIN_FILES, entry, d.listings);
    while (rc == 0) {
      FileClass name_class;
      if (classifyFileName(std::string_view(entry.name, strnlen(entry.name, sizeof entry.name)),
                           &name_class) &&
          name_class.kind < kinds.size()) {
        kinds.set(name_class.kind);
        if (name_class.kind == KIND_PAYROLL_YEAR) years.set(name_class.number % 100);
      }
      if (handle == nullptr) break;
      rc = findNext(*handle, entry);
    }
    if (rc < 0) sendLookupFailure(d);
    if (handle != nullptr) findClose(handle);
  }

  for (uint32_t kind = 0; kind < kinds.size() && !d.stopped; ++kind) {
    if (d.kind_filter != 0 && d.kind_filter != kind) continue;
    if (!kinds.test(kind)) continue;
    if (kind == KIND_PAYROLL_YEAR) {
      // Tax years in chronological order: 92 to 99, then 100 to 123.
      for (uint32_t year = 92; year <= 191 && !d.stopped; ++year)
        if (years.test(year % 100)) reportKind(d, KIND_PAYROLL_YEAR, company, year);
      if (d.kind_open) sendKindEnd(d, KIND_PAYROLL_YEAR, company);
    } else {
      reportKind(d, kind, company, 0);
    }
  }

  if (d.company_open) {
    d.company_open = false;
    d.kind = d.number = 0;
    d.company = company;
    d.entry = nullptr;
    send(d, DISC_COMPANY_END);
  }
}

void noteFile(DiscoveryEvent& d, std::string_view name) {
  FileClass name_class;
  if (!classifyFileName(name, &name_class) || name_class.extension != EXT_DAT) return;
  switch (name_class.kind) {
    case KIND_CONFIG:
      d.found |= FOUND_ANY | FOUND_CONFIG;
      break;
    case KIND_SYSTEM:
      d.found |= FOUND_ANY | FOUND_SYSTEM;
      break;
    case KIND_BANK:
      d.found |= FOUND_ANY | FOUND_BANK;
      break;
    case KIND_COMPANY:
    case KIND_PAYROLL_YEAR:
      d.found |= FOUND_ANY | FOUND_COMPANY;
      setBit(d.company_seen, name_class.company);
      break;
    case KIND_REPORT:
      d.found |= FOUND_ANY | FOUND_REPORT;
      setBit(d.number_seen, name_class.number);
      break;
    default:
      break;
  }
}

// A name passed over by the walk for the length of its path: told when it
// names a data file of a kind that is checked, and one the search wants.
void noteNameTooLong(DiscoveryEvent& d, const WalkEvent& event) {
  FileClass name_class;
  if (!classifyFileName(event.place_name, &name_class) || name_class.extension != EXT_DAT) return;
  switch (name_class.kind) {
    case KIND_CONFIG:
    case KIND_SYSTEM:
    case KIND_BANK:
    case KIND_COMPANY:
    case KIND_PAYROLL_YEAR:
      break;
    default:
      return;
  }
  if ((d.kind_filter != 0 && d.kind_filter != name_class.kind) ||
      (d.company_filter != 0 && d.company_filter != name_class.company) ||
      (d.number_filter != 0 && d.number_filter != name_class.number))
    return;
  sendUnsearched(d, event.place, name_class.kind, name_class.company, name_class.number,
                 SearchFailure::PATH_TOO_LONG, 0, false, event.quiet);
}

void reportDirectory(DiscoveryEvent& d) {
  if (d.found & FOUND_ANY) {
    if (!d.stopped && (d.found & FOUND_SYSTEM)) reportKind(d, KIND_SYSTEM, 0, 0);
    if (!d.stopped && (d.found & FOUND_CONFIG)) reportKind(d, KIND_CONFIG, 0, 0);
    if (!d.stopped && (d.found & FOUND_BANK)) reportKind(d, KIND_BANK, 0, 0);
    if (!d.stopped && (d.found & FOUND_COMPANY)) {
      for (uint32_t company = 1; company <= 999 && !d.stopped; ++company)
        if (testBit(d.company_seen, company)) reportCompany(d, company);
    }
    if (!d.stopped && (d.found & FOUND_REPORT)) {
      for (uint32_t number = 0; number <= 999 && !d.stopped; ++number)
        if (testBit(d.number_seen, number)) reportKind(d, KIND_REPORT, 0, number);
      if (d.kind_open) sendKindEnd(d, KIND_REPORT, 0);
    }
    if (d.dir_open) {
      d.dir_open = false;
      d.kind = d.company = d.number = 0;
      d.entry = nullptr;
      send(d, DISC_DIR_END);
    }
  }
  clearDirectoryPart(d);
}

int discoveryWalkCallback(uint32_t walk_code, const WalkEvent& event, void* context) {
  DiscoveryEvent& d = *static_cast<DiscoveryEvent*>(context);
  d.walk_code = walk_code;
  d.walk_event = &event;
  d.kind = d.company = d.number = 0;
  d.entry = nullptr;
  d.code = DISC_WALK;
  d.stopped_now = d.stopped;
  const int answer = d.callback(DISC_WALK, d, d.user);
  if (answer != 0) {
    if (!d.stopped) {
      d.stopped = true;
      d.result = answer;
    }
    // Any non-zero answer stops the walk; discovery handles this event no further.
    return int(walk_code);
  }

  switch (walk_code) {
    case FILES_BEGIN:
      clearDirectoryPart(d);
      d.dir_path = event.path;
      break;
    case FILE_FOUND:
      noteFile(d, event.name);
      break;
    case FILES_END:
      d.dir_path = event.path;
      d.walk_event = nullptr;
      reportDirectory(d);
      break;
    case DIR_UNSEARCHED:
      sendUnsearched(d, event.place, 0, 0, 0, event.failure, event.system_error, event.at_root, event.quiet);
      break;
    case NAME_TOO_LONG:
      noteNameTooLong(d, event);
      break;
    default:
      break;
  }
  return d.stopped ? d.result : 0;
}

}  // namespace

int discoverFiles(const WalkRequest& request, DiscoveryCallback callback, void* user) {
  auto d = std::make_unique<DiscoveryEvent>();
  ListingMemo listings;
  d->listings = &listings;
  d->dir_path = "";
  d->kind_filter = request.kind_filter;
  d->company_filter = request.company_filter;
  d->number_filter = request.number_filter;
  d->callback = callback;
  d->user = user;

  std::string_view root = request.path;
  uint32_t flags = 0;
  switch (request.walk_mode) {
    case 1:
      flags = WALK_SUBDIRS;
      break;
    case 3:
      flags = WALK_SUBDIRS | WALK_FIXED | WALK_NETWORK;
      break;
    default:
      break;
  }
  const std::string pattern = buildFileName(request.kind_filter, request.company_filter,
                                            request.number_filter, EXT_ANY);
  walkTree(root, pattern, flags, discoveryWalkCallback, d.get(), nullptr);
  return d->result;
}

}  // namespace kv
