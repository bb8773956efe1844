// Engine errors as check errors: the hook the run installs in the engine,
// which reports each fault the engine meets as an error of the file being
// checked.
#pragma once

#include "engine/engine_errors.h"

namespace kv {

// Turns an engine error into an error report of the run the report's
// context is (the run installs its own as the engine's error context);
// returns -1.
int engineErrorCallback(int code, const EngineErrorReport& report);

}  // namespace kv
