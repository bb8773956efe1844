// Switches of the checks for tests only: the program never calls them.
#pragma once

#include <cstddef>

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

// A record whose difference code is longer than `longer_than` bytes, and
// for which the employee check is told nothing of its changes, has its
// record CRC made over the whole record rather than from the changes its
// runs make (the program's own length is set back by the reset; 1: every
// such record with a run; SIZE_MAX: none). The results are the same either way.
void setWholeRecordCrcCode(size_t longer_than);
void resetWholeRecordCrcCode();

// Whether the data scan takes a page as unchanged since its archives'
// copy was taken from it when the page cache has not read into its buffer
// since (default on). Off, the bytes are compared each time. The results
// are the same either way.
void setPageReadChecks(bool on);

}  // namespace kv
