// The processors a run may use on POSIX: those of the process's affinity
// mask, fewer when its control group is given a smaller processor quota.
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform_internal.h"
#include "platform/posix/posix_internal.h"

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

// Where the unified (version 2) control group hierarchy is mounted, as the
// mount table under `root` gives it: /sys/fs/cgroup when it says nothing.
std::string unifiedMount(const std::string& root) {
  for (const MountLine& mount : readMountInfo(root))
    if (mount.type == "cgroup2") return mount.mount_point;
  return "/sys/fs/cgroup";
}

// The process's group in the unified hierarchy ("0::/path" in
// /proc/self/cgroup); false when it has none or it climbs out with "..".
bool unifiedGroup(const std::string& root, std::string& group) {
  for (const std::string& line : readLines(root + "/proc/self/cgroup")) {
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
  const std::vector<std::string_view> fields = fieldsOf(cpu_max);
  if (fields.size() < 2) return 0;
  auto number = [](std::string_view text, unsigned long long& value) {
    if (text.empty() || text.size() > 18) return false;
    value = 0;
    for (char c : text) {
      if (c < '0' || c > '9') return false;
      value = value * 10 + unsigned(c - '0');
    }
    return true;
  };
  unsigned long long quota = 0, period = 0;
  if (!number(fields[0], quota) || !number(fields[1], period) || quota == 0 || period == 0) return 0;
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
    const std::vector<std::string> lines = readLines(mount + (group == "/" ? "" : group) + "/cpu.max");
    if (!lines.empty()) {
      const unsigned processors = quotaProcessors(lines.front());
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
