// The summaries at the end of a run: the per-file summary of the checked
// files or companies with their error counts, the error file listed again,
// and the final count of files checked by kind and errors found.
#pragma once

#include <cstdint>
#include <list>

#include "checks/driver.h"

namespace kv {

struct RunState;

// Lists the check results at `level` (1 one line per company, any
// other value one line per file); `good` shows entries without errors,
// `bad` those with errors. Printed with printAlways. Company names are read
// through `engine`.
void summariseFiles(RunState& run, Engine& engine, const std::list<ResultDirectory>& results, uint32_t level,
                    bool good, bool bad);
// Every line of the error file again (printAlways).
void summariseErrorsAgain(RunState& run);
// The files checked by kind and the errors found (level 2).
void summariseRun(RunState& run);

}  // namespace kv
