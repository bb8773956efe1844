// How many workers a run may have: the KVCHECK_WORKERS setting, read the
// same way on every system.
#include <cstdlib>

#include "platform/platform_internal.h"

namespace kv::platform_detail {

unsigned workerSetting(const char* text) {
  uint64_t value = 0;
  return parseDecimal(text, MAX_WORKERS, value) ? unsigned(value) : 0;
}

unsigned wantedWorkers(unsigned processors) {
  // A setting that is not a number from 1 to MAX_WORKERS gives 0, which the
  // run refuses rather than guess.
  if (const char* setting = std::getenv("KVCHECK_WORKERS"); setting != nullptr) return workerSetting(setting);
  if (processors <= 1) return 1;
  return processors > DEFAULT_MAX_WORKERS ? DEFAULT_MAX_WORKERS : processors;
}

}  // namespace kv::platform_detail
