// Workers: the setting that bounds them, and a worker's life: work in,
// results out, an end told or forced, a worker that is gone.
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/platform.h"
#include "platform/platform_internal.h"
#include "tests/common/testutil.h"

namespace {

// The processors of this process's affinity mask, and the first of them.
unsigned affinityProcessors(int* first = nullptr) {
  cpu_set_t mask;
  CPU_ZERO(&mask);
  if (sched_getaffinity(0, sizeof mask, &mask) != 0) return 0;
  if (first != nullptr) {
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(cpu, &mask)) {
        *first = cpu;
        break;
      }
    }
  }
  return unsigned(CPU_COUNT(&mask));
}

// The processors the process may use: its affinity mask, or its control
// group's quota when smaller (read through the function tested below).
unsigned usable() {
  const unsigned quota = kv::platform_detail::groupProcessorQuota("");
  const unsigned mask = affinityProcessors();
  return quota != 0 && quota < mask ? quota : mask;
}

TEST(Workers, LimitFromTheSettingOrTheProcessors) {
  const unsigned processors = usable();
  const unsigned by_processors = processors <= 1 ? 1u : processors > 16 ? 16u : processors;
  const struct {
    const char* setting;  // null: not set
    unsigned limit;
  } cases[] = {
      {nullptr, by_processors}, {"1", 1}, {"3", 3}, {"64", 64}, {"007", 7},
      // Set, but not digits making a number from 1 to 64: 0.
      {"0", 0}, {"65", 0}, {"", 0}, {"4x", 0}, {" 2", 0}, {"2 ", 0}, {"+2", 0}, {"-2", 0},
      {"99999999999999999999", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting ? c.setting : "(not set)");
    if (c.setting) {
      setenv("KVCHECK_WORKERS", c.setting, 1);
    } else {
      unsetenv("KVCHECK_WORKERS");
    }
    EXPECT_EQ(kv::workerLimit(), c.limit);
  }
  unsetenv("KVCHECK_WORKERS");
}

// The default counts the processors the process may run on, not those
// online: under an affinity mask of one processor a run has no workers,
// under one of three at most three.
TEST(Workers, DefaultCountsTheProcessorsOfTheAffinityMask) {
  int first = 0;
  const unsigned processors = affinityProcessors(&first);
  if (processors == 0) GTEST_SKIP() << "no affinity mask";
  unsetenv("KVCHECK_WORKERS");
  // Each mask is set in a child, which leaves with the limit it found.
  auto limitUnder = [](const std::vector<int>& cpus) {
    const pid_t child = fork();
    if (child == 0) {
      cpu_set_t mask;
      CPU_ZERO(&mask);
      for (int cpu : cpus) CPU_SET(cpu, &mask);
      if (sched_setaffinity(0, sizeof mask, &mask) != 0) _exit(255);
      _exit(int(kv::workerLimit()));
    }
    int status = 0;
    EXPECT_EQ(waitpid(child, &status, 0), child);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  EXPECT_EQ(limitUnder({first}), 1);
  std::vector<int> three;
  cpu_set_t mask;
  CPU_ZERO(&mask);
  ASSERT_EQ(sched_getaffinity(0, sizeof mask, &mask), 0);
  for (int cpu = 0; cpu < CPU_SETSIZE && three.size() < 3; ++cpu)
    if (CPU_ISSET(cpu, &mask)) three.push_back(cpu);
  if (three.size() == 3) {
    const unsigned quota = kv::platform_detail::groupProcessorQuota("");
    EXPECT_EQ(limitUnder(three), quota != 0 && quota < 3 ? int(quota) : 3);
  }
}

// The processor quota of the process's control group, from a made-up root
// holding /proc/self/cgroup, the mount table and the groups' cpu.max files.
TEST(Workers, ProcessorQuotaOfTheControlGroupAndItsAncestors) {
  const char* UNIFIED = "30 20 0:26 / /sys/fs/cgroup rw,nosuid - cgroup2 cgroup2 rw\n";
  const char* HYBRID =
      "30 20 0:26 / /sys/fs/cgroup rw - tmpfs tmpfs rw\n"
      "31 30 0:27 / /sys/fs/cgroup/cpu rw shared:9 - cgroup cgroup rw,cpu\n"
      "32 30 0:28 / /sys/fs/cgroup/unified rw shared:10 - cgroup2 cgroup2 rw\n";
  const struct {
    const char* what;
    const char* mounts;  // null: no mount table
    const char* groups;  // /proc/self/cgroup
    std::vector<std::pair<std::string, std::string>> limits;  // cpu.max files under the mount
    unsigned processors;
  } cases[] = {
      {"no quota file", UNIFIED, "0::/pay/run\n", {}, 0},
      {"no quota", UNIFIED, "0::/pay/run\n", {{"pay/run", "max 100000"}}, 0},
      {"a quota rounded up", UNIFIED, "0::/pay/run\n", {{"pay/run", "150000 100000"}}, 2},
      {"a whole number", UNIFIED, "0::/pay/run\n", {{"pay/run", "400000 100000"}}, 4},
      {"less than one processor", UNIFIED, "0::/pay/run\n", {{"pay/run", "20000 100000"}}, 1},
      {"an ancestor's smaller quota", UNIFIED, "0::/pay/run\n",
       {{"pay", "250000 100000"}, {"pay/run", "max 100000"}}, 3},
      {"the group's smaller quota", UNIFIED, "0::/pay/run/\n",
       {{"pay", "800000 100000"}, {"pay/run", "200000 100000"}}, 2},
      {"the namespace's root", UNIFIED, "0::/\n", {{"", "300000 100000"}}, 3},
      {"a hybrid mount", HYBRID, "1:cpu:/pay\n0::/pay\n", {{"pay", "100000 50000"}}, 2},
      {"no mount table", nullptr, "0::/pay\n", {{"pay", "500000 100000"}}, 5},
      {"version 1 only", UNIFIED, "1:cpu,cpuacct:/pay\n", {{"pay", "100000 100000"}}, 0},
      {"not numbers", UNIFIED, "0::/pay\n", {{"pay", "lots 100000"}}, 0},
      {"no period", UNIFIED, "0::/pay\n", {{"pay", "100000 0"}}, 0},
      {"a group outside the namespace", UNIFIED, "0::/../other\n", {{"", "max 100000"}}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    kvtest::TempDir root;
    std::filesystem::create_directories(root.path() + "/proc/self");
    const bool hybrid = c.mounts == HYBRID;
    const std::string mount = root.path() + (hybrid ? "/sys/fs/cgroup/unified/" : "/sys/fs/cgroup/");
    std::filesystem::create_directories(mount);
    if (c.mounts != nullptr) kvtest::writeFileText(root.path() + "/proc/self/mountinfo", c.mounts);
    kvtest::writeFileText(root.path() + "/proc/self/cgroup", c.groups);
    for (const auto& [group, line] : c.limits) {
      std::filesystem::create_directories(mount + group);
      kvtest::writeFileText(mount + group + (group.empty() ? "" : "/") + "cpu.max", line + "\n");
    }
    EXPECT_EQ(kv::platform_detail::groupProcessorQuota(root.path()), c.processors);
  }
}

// A worker that answers each piece of work with it twice over until told
// there is no more.
kv::Worker startEcho() {
  kv::Worker worker;
  kv::WorkerPipes pipes;
  const int started = kv::startWorker(worker, pipes, false);
  if (started == 1) {
    char byte;
    while (kv::readFromParent(pipes.from_parent, &byte, 1)) {
      const char twice[2] = {byte, byte};
      if (!kv::writeToParent(pipes.to_parent, twice, 2)) kv::leaveWorker(1);
    }
    kv::leaveWorker(0);
  }
  EXPECT_EQ(started, 0);
  return worker;
}

std::string readAll(kv::Worker& worker, size_t want) {
  std::string got;
  while (got.size() < want) {
    std::vector<kv::Worker*> watched{&worker};
    if (kv::waitForWorkers(watched, 5000) <= 0) break;
    if (kv::readWorker(worker, got, want - got.size()) != 0) break;
  }
  return got;
}

TEST(Workers, WorkInResultsOutAndAnEndToldOrForced) {
  kv::Worker told = startEcho();
  ASSERT_TRUE(kv::writeToWorker(told, "ab", 2));
  EXPECT_EQ(readAll(told, 4), "aabb");
  EXPECT_TRUE(kv::endWorker(told, false));  // no more work: it leaves with 0
  EXPECT_EQ(told.id, -1);

  kv::Worker forced = startEcho();
  ASSERT_TRUE(kv::writeToWorker(forced, "c", 1));
  EXPECT_EQ(readAll(forced, 2), "cc");
  EXPECT_FALSE(kv::endWorker(forced, true));  // killed: not a clean leave
}

TEST(Workers, WorkForAWorkerThatIsGoneFailsWithoutEndingTheProcess) {
  kv::Worker worker;
  kv::WorkerPipes pipes;
  const int started = kv::startWorker(worker, pipes, false);
  if (started == 1) kv::leaveWorker(0);
  ASSERT_EQ(started, 0);
  // Its end of the pipe is gone once it has left.
  std::string got;
  std::vector<kv::Worker*> watched{&worker};
  kv::waitForWorkers(watched, 5000);
  EXPECT_EQ(kv::readWorker(worker, got, 16), 1);
  const std::string work(1 << 17, 'w');  // more than a pipe holds
  EXPECT_FALSE(kv::writeToWorker(worker, work.data(), work.size()));
  EXPECT_TRUE(kv::endWorker(worker, false));
}

}  // namespace
