// The processors a run may use on POSIX: those of the process's affinity
// mask, fewer when its control group is given a smaller processor quota.
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform_internal.h"

namespace kv::platform_detail {
namespace {

// The processors of the process's affinity mask; 0 when it cannot be had.
unsigned affinityCount() {
#if defined(__linux__)
  // The mask may be wider than a cpu_set_t on machines of many processors:
  // the call fails with EINVAL until it is wide enough.
  for (int width = 1024; width <= (1 << 18); width *= 2) {
    const size_t bytes = CPU_ALLOC_SIZE(width);
    std::unique_ptr<cpu_set_t, void (*)(cpu_set_t*)> mask(CPU_ALLOC(width), [](cpu_set_t* m) { CPU_FREE(m); });
    if (mask == nullptr) return 0;
    CPU_ZERO_S(bytes, mask.get());
    if (sched_getaffinity(0, bytes, mask.get()) == 0) return unsigned(CPU_COUNT_S(bytes, mask.get()));
    if (errno != EINVAL) return 0;
  }
#endif
  return 0;
}

bool readFirstLine(const std::string& path, std::string& line) {
  std::ifstream in(path);
  return in && std::getline(in, line);
}

// Where the unified (version 2) control group hierarchy is mounted, as the
// mount table under `root` gives it: /sys/fs/cgroup when it says nothing.
std::string unifiedMount(const std::string& root) {
  std::ifstream table(root + "/proc/self/mountinfo");
  std::string line;
  while (std::getline(table, line)) {
    // id parent major:minor root mount-point options [optional...] - type source ...
    std::istringstream fields(line);
    std::vector<std::string> parts;
    for (std::string field; fields >> field;) parts.push_back(field);
    for (size_t i = 5; i + 1 < parts.size(); ++i) {
      if (parts[i] == "-") {
        if (parts[i + 1] == "cgroup2") return parts[4];
        break;
      }
    }
  }
  return "/sys/fs/cgroup";
}

// The process's group in the unified hierarchy ("0::/path" in
// /proc/self/cgroup); false when it has none or it climbs out with "..".
bool unifiedGroup(const std::string& root, std::string& group) {
  std::ifstream in(root + "/proc/self/cgroup");
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with("0::/")) continue;
    group = line.substr(3);
    while (group.size() > 1 && group.back() == '/') group.pop_back();
    return group.find("/..") == std::string::npos;
  }
  return false;
}

}  // namespace

unsigned quotaProcessors(std::string_view cpu_max) {
  // "QUOTA PERIOD" in microseconds, or "max PERIOD" for no quota.
  std::istringstream fields{std::string(cpu_max)};
  std::string quota_text;
  unsigned long long period = 0;
  if (!(fields >> quota_text >> period) || quota_text == "max" || period == 0) return 0;
  for (char c : quota_text)
    if (c < '0' || c > '9') return 0;
  if (quota_text.size() > 18) return 0;
  const unsigned long long quota = std::stoull(quota_text);
  if (quota == 0) return 0;
  const unsigned long long processors = (quota + period - 1) / period;
  return processors > 0xFFFF ? 0xFFFF : unsigned(processors);
}

unsigned groupProcessorQuota(const std::string& root) {
  std::string group;
  if (!unifiedGroup(root, group)) return 0;
  const std::string mount = root + unifiedMount(root);
  // The quota of the group and of each group above it: the smallest holds.
  unsigned smallest = 0;
  for (;;) {
    std::string line;
    if (readFirstLine(mount + (group == "/" ? "" : group) + "/cpu.max", line)) {
      const unsigned processors = quotaProcessors(line);
      if (processors != 0 && (smallest == 0 || processors < smallest)) smallest = processors;
    }
    if (group == "/") break;
    const size_t slash = group.rfind('/');
    group = slash == 0 ? "/" : group.substr(0, slash);
  }
  return smallest;
}

unsigned usableProcessors() {
  unsigned processors = affinityCount();
  if (processors == 0) {
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    processors = online > 0 ? unsigned(online) : 1;
  }
  const unsigned quota = groupProcessorQuota("");
  if (quota != 0 && quota < processors) processors = quota;
  return processors;
}

}  // namespace kv::platform_detail
