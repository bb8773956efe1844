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

// Every line of a small system file, without its line feed; empty when it
// cannot be read.
std::vector<std::string> readLines(const std::string& path) {
  std::vector<std::string> lines;
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "re"), std::fclose);
  if (file == nullptr) return lines;
  char* line = nullptr;
  size_t capacity = 0;
  ssize_t length;
  while ((length = getline(&line, &capacity, file.get())) > 0) {
    std::string_view text(line, size_t(length));
    if (text.back() == '\n') text.remove_suffix(1);
    lines.emplace_back(text);
  }
  std::free(line);
  return lines;
}

// The fields of a line, split at spaces.
std::vector<std::string_view> fieldsOf(std::string_view line) {
  std::vector<std::string_view> fields;
  size_t i = 0;
  while (i < line.size()) {
    size_t j = line.find(' ', i);
    if (j == std::string_view::npos) j = line.size();
    if (j > i) fields.push_back(line.substr(i, j - i));
    i = j + 1;
  }
  return fields;
}

// Where the unified (version 2) control group hierarchy is mounted, as the
// mount table under `root` gives it: /sys/fs/cgroup when it says nothing.
std::string unifiedMount(const std::string& root) {
  for (const std::string& line : readLines(root + "/proc/self/mountinfo")) {
    // id parent major:minor root mount-point options [optional...] - type source ...
    const std::vector<std::string_view> fields = fieldsOf(line);
    for (size_t i = 5; i + 1 < fields.size(); ++i) {
      if (fields[i] == "-") {
        if (fields[i + 1] == "cgroup2") return std::string(fields[4]);
        break;
      }
    }
  }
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
