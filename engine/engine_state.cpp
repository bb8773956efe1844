#include "engine/engine_state.h"

#include <cstdlib>

#include "engine/engine.h"
#include "engine/engine_internal.h"

namespace kv {
namespace {

// The engine the run made and registered: the one pointer to it, for the
// checks' few calls that are not handed it and for the exit handler that
// gives back its locks when a fatal error ends the process at once.
Engine* process_engine = nullptr;

}  // namespace

Engine::~Engine() {
  releaseHeldLocks(*this);
  if (process_engine == this) process_engine = nullptr;
  // Files still open no longer have an engine to forget them.
  for (DataFile* file : open_files) file->engine = nullptr;
}

Engine* registerProcessEngine(Engine* engine) {
  Engine* previous = process_engine;
  process_engine = engine;
  return previous;
}

// At the end of the process (a fatal error while a company is checked ends
// it at once), every lock the run's engine still holds is given back, so
// that no lock file outlives the run. A worker leaves without exit
// handlers: it gives back nothing.
void releaseProcessLocksAtExit() {
  if (process_engine) releaseHeldLocks(*process_engine);
}

Engine* processEngineIfAny() { return process_engine; }

Engine& processEngine() {
  if (!process_engine) std::abort();  // a program that made no engine
  return *process_engine;
}

}  // namespace kv
