#include "engine/engine_state.h"

#include <cstdlib>

#include "engine/engine.h"
#include "engine/engine_internal.h"

namespace kv {

Engine::~Engine() {
  releaseHeldLocks(*this);
  // Files still open no longer have an engine to forget them.
  for (DataFile* file : open_files) file->engine = nullptr;
}

}  // namespace kv
