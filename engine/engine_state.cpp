#include "engine/engine_state.h"

#include "engine/engine.h"
#include "engine/engine_internal.h"

namespace kv {

Engine::~Engine() {
  releaseHeldLocks(*this);
  // Files still open no longer have an engine to forget them, nor its read
  // cache to read through: they are read directly.
  for (DataFile* file : open_files) {
    file->engine = nullptr;
    if (file->file) file->file->read_cache = nullptr;
  }
}

}  // namespace kv
