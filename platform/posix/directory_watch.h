// Watches of a directory's names, for the listing memo: where the system
// reports every change of a directory as it is made (a local file system,
// on Linux through inotify), the kept names of a directory are brought up
// to date from the changes instead of the directory being read again.
#pragma once

#include <string>
#include <vector>

namespace kv::posix_watch {

// A watch of the directory open as `dir_fd` that reports each name made,
// removed or moved in or out of it from now on; -1 when there can be none
// (not a local file system, or no watch to be had). The caller closes it.
int watchChanges(int dir_fd);
// Brings `names` (sorted as listings hand them out) up to date with the
// changes the watch `changes` reported since they were read or last
// brought up to date. False when the watch lost changes or the directory
// itself went: the names must be read.
bool followChanges(int changes, std::vector<std::string>& names);

}  // namespace kv::posix_watch
