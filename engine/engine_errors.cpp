#include "engine/engine_errors.h"

#include "engine/engine_internal.h"

namespace kv {
namespace {

EngineErrorHook g_hook = nullptr;
// Both flags are set and cleared within one raising of an error.
bool g_error_pending = false;
bool g_recovering = false;

void callHook(int code, const EngineErrorReport& report) {
  g_error_pending = true;
  if (g_hook) g_hook(code, report);
}

// Empties the cache so that nothing read before the fault is used after it.
// An error raised while recovering is told to the hook and not recovered
// from again.
void recover() {
  if (!g_error_pending) return;
  if (g_recovering) {
    callHook(ENGINE_IN_RECOVERY, EngineErrorReport{});
    return;
  }
  g_recovering = true;
  emptyPageCache();
  g_recovering = false;
  g_error_pending = false;
}

}  // namespace

int setEngineErrorHook(EngineErrorHook hook, EngineErrorHook* previous) {
  if (previous) *previous = g_hook;
  g_hook = hook;
  return 0;
}

int raiseEngineError(int code, const EngineErrorReport& report) {
  callHook(code, report);
  recover();
  return -1;
}

}  // namespace kv
