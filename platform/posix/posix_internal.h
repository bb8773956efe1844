// Shared by the POSIX implementation only: small system files read as
// lines, and the mount table.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kv::platform_detail {

// Every line of a small system file, without its line feed; empty when it
// cannot be read.
std::vector<std::string> readLines(const std::string& path);
// The fields of a line, split at spaces.
std::vector<std::string_view> fieldsOf(std::string_view line);

// One mount of the mount table, its fields unescaped (\040 for a space).
struct MountLine {
  std::string root;  // the part of its file system a mount shows ("/" for the whole)
  std::string mount_point;
  std::string type;
};
// The mount table as `root` (empty: the system's own root; a test gives a
// fake one) shows it in proc/self/mountinfo, else in proc/self/mounts.
std::vector<MountLine> readMountInfo(const std::string& root = "");

}  // namespace kv::platform_detail
