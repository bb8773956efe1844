// Switches of the platform layer for tests only: the program never calls them.
#pragma once

#include <cstddef>

namespace kv::platform_detail {

// Largest block the memory layer hands out (a stand-in for a heap that is
// nearly full); SIZE_MAX means no limit.
void setAllocationCeiling(size_t bytes);

// Whether inPlaceReadSize tells the size the read cache hands over in place
// (default on); off, it answers 0, as for a file read directly.
void setInPlaceReads(bool on);

}  // namespace kv::platform_detail
