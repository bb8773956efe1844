// Switches of the checks for tests only: the program never calls them.
#pragma once

namespace kv {

// Whether the expansions tell the employee check which steps an archive
// shares with the archive it is based on (default on). Off, every step of
// the check runs on every record. The results are the same either way.
void setEmployeeChanges(bool on);

// Whether an archive expanded in the data scan on an archive kept from its
// page takes over that archive's expanded record instead of copying it
// (default on; the base is then expanded again should another record need
// it). Off, the base's record is copied and stays kept. The results are the
// same either way.
void setArchiveBaseTaking(bool on);

}  // namespace kv
