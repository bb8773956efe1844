// Compiled, not run: a progress line's format is checked against its
// values as printf's is, and a scan's progress format against the number
// and type of its values. Built with KV_WRONG_TYPE or KV_WRONG_COUNT it
// must not compile.
#include "core/output.h"
#include "core/run_state.h"

void progressLines(kv::RunState& run, unsigned long page, unsigned long pages) {
  kv::printProgressAt2(run, "    Page scan: %lu of %lu\r", page, pages);
  kv::printProgressAt2(run, "    Record scan: record %lu @%06lX:%02lX\r", page, pages, 1UL);
  kv::printScanProgress(run, "    Page scan: %lu of %lu\r", page, pages);
  kv::printScanProgress(run, "    Record scan: record %lu @%06lX:%02lX\r", page, pages, 1UL);
#ifdef KV_WRONG_TYPE
  kv::printProgressAt2(run, "    Page scan: %u of %lu\r", page, pages);
#endif
#ifdef KV_WRONG_SCAN_TYPE
  kv::printScanProgress(run, "    Page scan: %u of %lu\r", page, pages);
#endif
#ifdef KV_WRONG_COUNT
  kv::printScanProgress(run, "    Page scan: %lu of %lu\r", page);
#endif
}
