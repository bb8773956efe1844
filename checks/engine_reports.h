// Engine errors as check errors: the hook the run installs in the engine,
// which reports each fault the engine meets as an error of the file being
// checked.
#pragma once

#include "engine/engine_errors.h"

namespace kv {

// Turns an engine error into an error report; returns -1.
int engineErrorCallback(int code, const EngineErrorReport& report);

}  // namespace kv
