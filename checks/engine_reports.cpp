/*
 * Translates the engine's fault codes into numbered check errors on the run found in the report's
 * context, naming the damaged record where possible.
 */
#include "checks/engine_reports.h"

#include "core/error_notes.h"
#include "core/output.h"
#include "core/run_state.h"

namespace kv {

int engineErrorCallback(int code, const EngineErrorReport& report) {
  RunState& run = *static_cast<RunState*>(report.context);
  switch (code) {
    case ENGINE_NOT_DATA_FILE:
      reportError(run, 1001, "not a Korvanta file");
      break;
    case ENGINE_BAD_SLOT:
      // The record the slot holds, where its page and slot make a record id.
      if (report.page <= 0xFFFFFFu && (report.slot & 0xFFFFu) <= 0xFFu)
        setErrorRecord(run, uint32_t(report.page) | (uint32_t(report.slot & 0xFFu) << 24));
      // Page 0x123 with slot 5 is noted as record 0x05000123; outside those ranges no record is
      // noted, but the error is still reported.
      reportError(run, 1008, "@%06lX:%02X, invalid record size", static_cast<unsigned long>(report.page),
                  static_cast<unsigned>(report.slot & 0xFFFFu));
      break;
    default:
      reportError(run, 1009, "database error %u", static_cast<unsigned>(code));
      break;
  }
  return -1;
}

}  // namespace kv
