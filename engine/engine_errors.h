// Engine errors: how the data file engine reports every fault it meets.
//
// Raising an error calls the installed hook with the code and its report
// values, then recovers the engine by emptying the page cache, so nothing
// read before the fault is used after it. The raising operation fails with
// -1 whatever the hook answers.
#pragma once

#include <cstdint>

namespace kv {

struct DataFile;
class Engine;

enum EngineError : int {
  ENGINE_NOT_DATA_FILE = 1,   // report: path
  ENGINE_NOT_OPEN = 2,        // report: file
  ENGINE_ALL_PINNED = 3,      // report: none
  ENGINE_IN_RECOVERY = 4,     // report: none
  ENGINE_READ_FAILED = 5,     // report: file
  ENGINE_BAD_CHECKSUM = 7,    // report: file, page
  ENGINE_BAD_SLOT = 8,        // report: file, page, slot id byte
};

// The report values of an error, those its code names set.
struct EngineErrorReport {
  const char* path = nullptr;
  const DataFile* file = nullptr;
  uint32_t page = 0;
  uint32_t slot = 0;
  // The context the engine's owner gave for its hooks
  // (setEngineErrorContext), whichever hook is installed.
  void* context = nullptr;
};

using EngineErrorHook = int (*)(int code, const EngineErrorReport& report);

// Installs the engine's hook; stores the previous one in `previous` when
// given. 0.
int setEngineErrorHook(Engine& engine, EngineErrorHook hook, EngineErrorHook* previous);
// The context every report of the engine's errors carries to the hook: what
// the engine's owner reports into. It stays when hooks are swapped.
void setEngineErrorContext(Engine& engine, void* context);
// Raises an error of `engine`: its hook, then recovery. Always -1.
int raiseEngineError(Engine& engine, int code, const EngineErrorReport& report);

}  // namespace kv
