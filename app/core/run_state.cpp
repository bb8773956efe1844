#include "app/core/run_state.h"

#include "platform/platform.h"

namespace kv {

RunState run;

void resetRunState() { run = RunState{}; }

int pollStop() {
  // A key other than Escape is consumed and lost; escape sequences of arrow
  // and function keys never come back as 27.
  if (pollConsoleKey() != 27) return 0;
  run.stop_requested = 1;
  return STOP_CODE;
}

}  // namespace kv
