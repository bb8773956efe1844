// The company registry and its lock files.
//
// While this program works on a company's data files it holds the
// company's lock: the lock file beside the company file, kept open with an
// exclusive lock. The file also records which computer took the lock and
// when. A lock file that exists but that nobody holds (left by a process
// that ended without giving its lock back) is simply taken over.
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <list>
#include <string>
#include <vector>

#include "core/naming.h"
#include "engine/engine.h"
#include "engine/engine_internal.h"

namespace kv {
namespace {

constexpr size_t LOCK_RECORD_SIZE = 40;
constexpr size_t COMPUTER_NAME_SIZE = 16;
constexpr size_t COMPANY_NAME_AREA = 36;  // the name field of the company details record

using engine_state::HeldLock;
using HeldLocks = std::list<HeldLock>;

bool startsWithNoCase(std::string_view s, const char* prefix) {
  const size_t n = std::strlen(prefix);
  if (s.size() < n) return false;
  for (size_t i = 0; i < n; ++i)
    if (std::toupper(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  return true;
}

// Names of system devices get no lock file: a name (without its extension)
// beginning "CON" or "NUL", or of three characters beginning "PRN", "AUX",
// "COM" or "LPT", or of four so beginning and ending in a digit.
bool isDeviceName(std::string_view base) {
  if (startsWithNoCase(base, "CON") || startsWithNoCase(base, "NUL")) return true;
  for (const char* prefix : {"PRN", "AUX", "COM", "LPT"}) {
    if (!startsWithNoCase(base, prefix)) continue;
    if (base.size() == 3) return true;
    if (base.size() == 4 && std::isdigit(static_cast<unsigned char>(base[3]))) return true;
  }
  return false;
}

// The full path of the lock file of `path`, spelled as a lock file that
// exists in another letter case is (names are looked up ignoring case): 0;
// 1 the name gets no lock file; -1 it cannot be made.
int lockFilePath(const char* path, std::string& full, ListingMemo* listings = nullptr) {
  if (!path) return -1;
  std::string name = lockFileName(path);
  if (name.empty()) return 1;
  std::string asked;
  if (!fullPath(name, asked, PATH_RESULT_SIZE)) return -1;
  return storedSpelling(asked.c_str(), full, listings) == 0 ? 0 : -1;
}

HeldLocks::iterator findHeld(HeldLocks& locks, const std::string& full, ListingMemo* listings = nullptr) {
  auto held = std::find_if(locks.begin(), locks.end(), [&](const HeldLock& held) {
    return held.path == full || std::find(held.aliases.begin(), held.aliases.end(), full) != held.aliases.end();
  });
  if (held != locks.end() || locks.empty()) return held;
  // Not by its name: the same file under another name is still ours.
  FileIdentity identity;
  if (!pathIdentity(full.c_str(), identity, listings)) return held;
  held = std::find_if(locks.begin(), locks.end(),
                      [&](const HeldLock& held) { return held.identified && held.identity == identity; });
  if (held != locks.end()) held->aliases.push_back(full);
  return held;
}

void writeLockRecord(PlatformFile& file) {
  uint8_t record[LOCK_RECORD_SIZE] = {};
  char name[COMPUTER_NAME_SIZE] = {};
  if (getComputerName(name, sizeof name) != 0) return;  // held without a record
  std::memcpy(record, name, COMPUTER_NAME_SIZE - 1);
  uint32_t values[6] = {};
  uint32_t millisecond = 0;
  getLocalDate(values[0], values[1], values[2]);
  getLocalTime(values[3], values[4], values[5], millisecond);
  for (size_t i = 0; i < 6; ++i) {
    uint8_t* at = record + COMPUTER_NAME_SIZE + 4 * i;
    for (int b = 0; b < 4; ++b) at[b] = uint8_t(values[i] >> (8 * b));
  }
  writeExact(file, record, LOCK_RECORD_SIZE);  // a failed write is ignored
}

std::string companyFilePath(uint32_t company, const char* directory) {
  return buildFilePath(KIND_COMPANY, company, 0, EXT_DAT, directory ? directory : "");
}

// The engine error hook of readCompanyName: the company file's damage is
// reported by that file's own check, not here.
int silentEngineHook(int, const EngineErrorReport&) { return 0; }

}  // namespace

std::string lockFileName(const char* path) {
  if (!path) return {};
  std::string_view p(path);
  const size_t name_start = pathNameStart(p);
  const size_t dot = p.rfind('.');
  const bool has_ext = dot != std::string_view::npos && dot >= name_start;
  const size_t stem_end = has_ext ? dot : p.size();
  if (isDeviceName(p.substr(name_start, stem_end - name_start))) return {};
  return std::string(p.substr(0, stem_end)) + ".LKF";
}

void releaseHeldLocks(Engine& engine) {
  const StopsDeferred stops;
  for (HeldLock& held : engine.held_locks) deleteLockFile(held.file, held.path.c_str());
  engine.held_locks.clear();
}

void setLockBusyCallback(Engine& engine, LockBusyCallback callback, void* context) {
  engine.busy_callback = callback;
  engine.busy_context = context;
}

int acquireLock(Engine& engine, const char* path, ListingMemo* listings) {
  std::string full;
  int rc = lockFilePath(path, full, listings);
  if (rc == 1) return 0;
  if (rc != 0) return -1;

  auto held = findHeld(engine.held_locks, full, listings);
  if (held != engine.held_locks.end()) {
    ++held->count;
    return 0;
  }

  PlatformFilePtr file;
  while (true) {
    {
      // A stop that came between making the lock file and holding it would
      // leave the file behind: it waits until the file is known as held.
      const StopsDeferred stops;
      PlatformFilePtr created;
      if (createFile(full.c_str(), 0, created) == 0) closeFile(created);
      // A lock held by another process is answered at once, unreported: the
      // busy callback says what it means for the run.
      OpenRefusal refusal = REFUSED_NONE;
      rc = openFileAnswering(full.c_str(), MODE_LOCK_FILE, REFUSED_HELD_ELSEWHERE, file, refusal);
    }
    if (rc == 0) break;
    if (!engine.busy_callback || engine.busy_callback(engine.busy_context, path, full.c_str()) != 0) return 2;
  }

  writeLockRecord(*file);
  HeldLock held_lock;
  held_lock.identified = fileIdentity(*file, held_lock.identity);
  held_lock.path = std::move(full);
  held_lock.file = std::move(file);
  held_lock.count = 1;
  engine.held_locks.push_front(std::move(held_lock));
  return 0;
}

void releaseLock(Engine& engine, const char* path) {
  std::string full;
  if (lockFilePath(path, full) != 0) return;
  auto held = findHeld(engine.held_locks, full);
  if (held == engine.held_locks.end()) return;
  if (--held->count > 0) return;
  // A stop while the file is given back finds it known as held or gone.
  const StopsDeferred stops;
  deleteLockFile(held->file, held->path.c_str());
  engine.held_locks.erase(held);
}

int openCompany(Engine& engine, uint32_t company, const char* directory, int flag, CompanyPtr& out,
                ListingMemo* listings) {
  out.reset();
  const std::string path = companyFilePath(company, directory);
  if (path.empty() || acquireLock(engine, path.c_str(), listings) != 0) return -1;
  if (flag == 0 && isFileMissing(path.c_str()) == 1) {
    releaseLock(engine, path.c_str());
    return 1;
  }
  auto record = std::make_unique<Company>();
  record->number = company;
  record->directory = directory ? directory : "";
  out = std::move(record);
  return 0;
}

int closeCompany(Engine& engine, CompanyPtr& company) {
  if (company) {
    const std::string path = companyFilePath(company->number, company->directory.c_str());
    if (!path.empty()) releaseLock(engine, path.c_str());
    company.reset();
  }
  return 0;
}

int readCompanyName(Engine& engine, uint32_t company, const char* directory, char* buffer, size_t size) {
  EngineErrorHook previous = nullptr;
  setEngineErrorHook(engine, silentEngineHook, &previous);

  uint8_t area[COMPANY_NAME_AREA] = {};
  int rc = -1;
  const std::string path = companyFilePath(company, directory);
  DataFilePtr file;
  if (!path.empty()) rc = openDataFile(engine, path.c_str(), MODE_DATA_FILE, file);
  if (rc == 0) {
    rc = readSpecialRecord(*file, SPECIAL_COMPANY, area, COMPANY_NAME_AREA, nullptr);
    closeDataFile(file);
  }
  setEngineErrorHook(engine, previous, nullptr);

  if (size > 0) {
    if (rc == 0) {
      const size_t n = std::min(size, COMPANY_NAME_AREA);
      std::memcpy(buffer, area, n);
      buffer[n - 1] = '\0';
    } else {
      buffer[0] = '\0';
    }
  }
  return rc;
}

int releaseCompanyFiles(Engine&) { return 0; }

}  // namespace kv
