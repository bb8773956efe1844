// The data file engine of a test program, as the program's setup makes it
// for a run: the engine the checks of a test are handed.
#pragma once

#include "engine/engine.h"
#include "engine/engine_state.h"

namespace kvtest {

// The engine an engine fixture set for the test that runs (null: none).
inline kv::Engine*& fixtureEngine() {
  static kv::Engine* engine = nullptr;
  return engine;
}

// The engine of the test that runs: its fixture's, else the test program's
// own, started on first use.
inline kv::Engine& testEngine() {
  if (kv::Engine* engine = fixtureEngine()) return *engine;
  static kv::Engine engine;
  kv::engineInit(engine);
  return engine;
}

}  // namespace kvtest
