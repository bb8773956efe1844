// Compiled, not run: a progress line's format is checked against its
// values as printf's is. Built with KV_WRONG_TYPE it must not compile.
#include "core/output.h"

void progressLines(unsigned long page, unsigned long pages) {
  kv::printProgressAt2("    Page scan: %lu of %lu\r", page, pages);
  kv::printProgressAt2("    Record scan: record %lu @%06lX:%02lX\r", page, pages, 1UL);
#ifdef KV_WRONG_TYPE
  kv::printProgressAt2("    Page scan: %u of %lu\r", page, pages);
#endif
}
