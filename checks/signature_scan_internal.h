// Inside the signature scan, for its tests: which vector width the search
// for the error sequence uses. What is found never depends on it.
#pragma once

namespace kv::signature_scan_detail {

// Searches with vectors of `bytes` bytes (16, 32 or 64), or sample by sample
// (0). False, and nothing changed, when this build or processor has no such
// search.
bool useVectorWidth(unsigned bytes);
// Back to the widest search the processor can run (the program's choice).
void useWidestVectors();

}  // namespace kv::signature_scan_detail
