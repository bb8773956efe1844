// The failure protocol: one process-wide hook that every failing operation
// asks whether to repeat, and the last system error.
#include "platform/platform.h"
#include "platform/platform_internal.h"

namespace kv {
namespace {

PlatformErrorHook installed_hook = nullptr;
uint32_t last_system_error = 0;
bool started = false;

}  // namespace

int platformInit() {
  if (!started) {
    installed_hook = nullptr;
    started = true;
  }
  return 0;
}

void setPlatformErrorHook(PlatformErrorHook hook, PlatformErrorHook* previous) {
  if (previous != nullptr) *previous = installed_hook;
  installed_hook = hook;
}

int callPlatformErrorHook(PlatformErrorHook hook, unsigned op, const PlatformErrorArgs& args) {
  return hook != nullptr ? hook(op, args) : -1;
}

uint32_t lastSystemError() { return last_system_error; }

namespace platform_detail {

void setLastSystemError(uint32_t system_error) { last_system_error = system_error; }

bool failureWantsRepeat(unsigned op, const PlatformErrorArgs& args, uint32_t system_error) {
  last_system_error = system_error;
  return callPlatformErrorHook(installed_hook, op, args) == 1;
}

}  // namespace platform_detail
}  // namespace kv
