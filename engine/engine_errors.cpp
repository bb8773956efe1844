#include "engine/engine_errors.h"

#include "engine/engine_internal.h"

namespace kv {
namespace {

void callHook(Engine& engine, int code, const EngineErrorReport& report) {
  engine.error_pending = true;
  if (!engine.error_hook) return;
  EngineErrorReport given = report;
  given.context = engine.error_context;
  engine.error_hook(code, given);
}

// Empties the cache so that nothing read before the fault is used after it.
// An error raised while recovering is told to the hook and not recovered
// from again.
void recover(Engine& engine) {
  if (!engine.error_pending) return;
  if (engine.recovering) {
    callHook(engine, ENGINE_IN_RECOVERY, EngineErrorReport{});
    return;
  }
  engine.recovering = true;
  emptyPageCache(engine);
  engine.recovering = false;
  engine.error_pending = false;
}

}  // namespace

int setEngineErrorHook(Engine& engine, EngineErrorHook hook, EngineErrorHook* previous) {
  if (previous) *previous = engine.error_hook;
  engine.error_hook = hook;
  return 0;
}

void setEngineErrorContext(Engine& engine, void* context) { engine.error_context = context; }

int raiseEngineError(Engine& engine, int code, const EngineErrorReport& report) {
  callHook(engine, code, report);
  recover(engine);
  return -1;
}

}  // namespace kv
