// Workers: the setting that bounds them, and a worker's life: work in,
// results out, an end told or forced, a worker that is gone.
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/platform.h"

namespace {

TEST(Workers, LimitFromTheSettingOrTheProcessors) {
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  const unsigned by_processors = online <= 1 ? 1u : online > 16 ? 16u : unsigned(online);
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

// A worker that answers each piece of work with it twice over until told
// there is no more.
kv::Worker startEcho() {
  kv::Worker worker;
  kv::WorkerPipes pipes;
  const int started = kv::startWorker(worker, pipes);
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
  const int started = kv::startWorker(worker, pipes);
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
