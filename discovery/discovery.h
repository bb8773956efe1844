// Data file discovery: walks the place a search entry names, recognises
// the payroll system's data files and reports them to an application
// callback in a fixed order, each group bracketed by begin and end events.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/platform.h"

namespace kv {

enum DiscoveryCode : uint32_t {
  DISC_WALK = 0x1000,
  DISC_DIR_BEGIN = 0x1001,
  DISC_DIR_END = 0x1002,
  DISC_COMPANY_BEGIN = 0x1003,
  DISC_COMPANY_END = 0x1004,
  DISC_KIND_BEGIN = 0x1005,
  DISC_KIND_END = 0x1006,
  DISC_FILE = 0x1007,
  // A place that could not be searched: a directory of the walk that could
  // not be listed or entered (kind 0), or a data file of that kind,
  // company and number passed over because its path is too long.
  DISC_UNSEARCHED = 0x1008,
};

struct WalkRequest {
  uint32_t walk_mode = 0;  // 0 one directory, 1 a tree, 3 everywhere
  std::string path;
  uint32_t kind_filter = 0, company_filter = 0, number_filter = 0;
};

struct WalkEvent;

struct DiscoveryEvent {
  uint32_t code = 0;
  bool stopped_now = false;
  const char* dir_path = nullptr;  // the directory, with its trailing separator
  uint32_t found = 0;
  std::array<uint8_t, 125> company_seen{};
  std::array<uint8_t, 125> number_seen{};
  uint32_t kind = 0;
  uint32_t company = 0;
  uint32_t number = 0;
  const DirEntry* entry = nullptr;  // during DISC_FILE only
  uint32_t walk_code = 0;
  const WalkEvent* walk_event = nullptr;
  // During DISC_UNSEARCHED: the place as a full path (a directory keeps its
  // trailing separator), why it was not searched, the system's error code,
  // whether it is the walk's root, and whether it is only to be counted.
  std::string_view place;
  SearchFailure failure = SearchFailure::OTHER;
  uint32_t system_error = 0;
  bool at_root = false;
  bool quiet = false;
  uint32_t kind_filter = 0, company_filter = 0, number_filter = 0;
  bool dir_open = false, company_open = false, kind_open = false;
  bool stopped = false;
  int result = 0;
  int (*callback)(uint32_t code, DiscoveryEvent& event, void* user) = nullptr;
  void* user = nullptr;
  // The last reading of the directory being reported: its companies' and
  // files' listings are answered from it while the directory is unchanged.
  ListingMemo* listings = nullptr;
};

using DiscoveryCallback = int (*)(uint32_t code, DiscoveryEvent& event, void* user);

// 0, the answer that stopped discovery, or -1 when it could not start.
int discoverFiles(const WalkRequest& request, DiscoveryCallback callback, void* user);

}  // namespace kv
