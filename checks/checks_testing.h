// Switches of the checks for tests only: the program never calls them.
#pragma once

namespace kv {

// Whether the expansions tell the employee check which steps an archive
// shares with the archive it is based on (default on). Off, every step of
// the check runs on every record. The results are the same either way.
void setEmployeeChanges(bool on);

}  // namespace kv
