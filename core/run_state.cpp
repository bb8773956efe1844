/*
 * Resets a run, moves carried values between runs and turns the stop key into a flag. The bits of
 * `carried_known` decide which carried values are taken, and a set bit keeps later reads from
 * asking again.
 */
#include "core/run_state.h"

#include "platform/platform.h"

namespace kv {

void resetRunState(RunState& run) {
  // Copied out first, since the assignment below replaces the whole run, hooks included.
  const Output::TextMakers makers = run.output.text_makers;
  const Console console = run.console;
  run = RunState{};
  run.output.text_makers = makers;
  run.console = console;
}

CarriedState carriedState(const RunState& run) {
  return CarriedState{run.carried_known, run.error_category, run.records_tax_year, run.file_employee_size};
}

void takeCarriedState(RunState& run, const CarriedState& state) {
  if (state.known & CARRIED_CATEGORY) run.error_category = state.error_category;
  if (state.known & CARRIED_TAX_YEAR) run.records_tax_year = state.records_tax_year;
  if (state.known & CARRIED_EMPLOYEE_SIZE) run.file_employee_size = state.file_employee_size;
  run.carried_known |= state.known & CARRIED_ALL;
}

void askCarried(RunState& run, uint32_t fields) {
  if (run.carried_ask_hook != nullptr) run.carried_ask_hook(run.carried_ask_context, fields);
  // Set even without a hook, so the value held then counts as known.
  run.carried_known |= fields;
}

void setCarriedAskHook(RunState& run, CarriedAskHook hook, void* context) {
  run.carried_ask_hook = hook;
  run.carried_ask_context = context;
}

int pollStop(RunState& run) {
  // A key other than Escape is consumed and lost; escape sequences of arrow
  // and function keys never come back as 27.
  if (run.console.pollKey() != 27) return 0;
  run.stop_requested = 1;
  return STOP_CODE;
}

}  // namespace kv
