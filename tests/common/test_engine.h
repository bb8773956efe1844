// The data file engine of a test program, as the program's setup makes it
// for a run: the checks reach it as the run's engine.
#pragma once

#include "engine/engine.h"

namespace kvtest {

// The engine registered for the run: the one a test registered (an engine
// fixture's), else the test program's own, started and registered on first
// use.
inline kv::Engine& testEngine() {
  static kv::Engine engine;
  if (kv::Engine* current = kv::registerProcessEngine(nullptr)) {
    kv::registerProcessEngine(current);
    return *current;
  }
  kv::engineInit(engine);
  kv::registerProcessEngine(&engine);
  return engine;
}

}  // namespace kvtest
