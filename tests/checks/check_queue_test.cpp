// The check queue with a stand-in check: whatever order the workers finish
// in, the run's output, notes, error count and the state one check leaves
// for the next are those of running the checks one after another; a fatal
// error or a worker that dies ends the run as the check would have.
//
// A worker is a copy of the test program where the system can copy a
// process, or the test program started afresh (on Windows, and on POSIX
// with KVCHECK_WORKER_START=fresh): the program's own main then runs the
// stand-in check as the worker, as kvcheck's main does with its checks.
#include "checks/check_queue.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/output.h"
#include "core/run_state.h"
#include "platform/platform.h"
#include "tests/common/test_engine.h"
#include "tests/common/testutil.h"

namespace {


std::vector<std::string> notes;
void keepNote(void*, std::string_view note) { notes.emplace_back(note); }

// A task is "name delay action [category]": wait `delay` ms (so that later
// checks finish first), then print, and do the action: S set the error
// category, E report an error (in the category the check meets), F a fatal
// error, D die without a word.
void standInCheck(kv::RunState& run, std::string_view task) {
  char name[32] = {}, action = '-';
  unsigned delay = 0;
  int category = 0;
  std::sscanf(std::string(task).c_str(), "%31s %u %c %d", name, &delay, &action, &category);
  std::this_thread::sleep_for(std::chrono::milliseconds(delay));
  // A check names its file (a worker started afresh knows nothing else of it).
  run.current_file_label = "/data/kc001y111.dat";
  kv::printAt2(run, "  Checking %s\n", name);
  for (unsigned long record = 1; record <= 500; ++record)
    kv::printProgressAt2(run, "    Record scan: record %lu @%06lX:%02lX\r", record, 1UL, record % 40);
  if (action == 'S') kv::setErrorCategory(run, category);
  if (action == 'E') kv::reportError(run, 7, "fault found in %s", name);
  if (action == 'F') kv::fatalError(run, "unable to go on with %s", name);
  if (action == 'D') std::_Exit(3);
  kv::journalNote(run, name);
  kv::printAt3(run, "    %s checked.\n", name);
}

struct Outcome {
  std::string out;
  std::vector<std::string> notes;
  uint32_t total_errors = 0;
  int category_left = -1;
};

Outcome runTasks(unsigned workers, const std::vector<std::string>& tasks) {
  kv::RunState run;
  run.options.verbosity = 2;
  run.options.listing_level = 4;
  run.current_file_label = "/data/kc001y111.dat";
  notes.clear();
  run.output.setNoteHandler(keepNote);
  FILE* out = kvtest::temporaryStream();
  run.output.openChannels(nullptr, out, nullptr);
  kv::CheckQueue queue{run, kvtest::testEngine()};
  // This program's main knows a worker started afresh (see main below).
  queue.setTakesWorkerArguments(true);
  queue.start(workers, [&run](std::string_view task) { standInCheck(run, task); });
  for (const std::string& task : tasks) {
    kv::printAt2(run, "%s\n", ("queued " + task).c_str());
    queue.queueCheck(task, task);
  }
  EXPECT_EQ(queue.finish(), 0);
  queue.endWorkers();
  kv::printAt2(run, "end\n");
  run.output.closeChannels();

  Outcome outcome;
  outcome.out = kvtest::streamContents(out);
  std::fclose(out);
  outcome.notes = notes;
  outcome.total_errors = run.total_errors;
  outcome.category_left = run.error_category;
  return outcome;
}

TEST(CheckQueue, WorkersGiveTheRunOfOneCheckAfterAnother) {
  // Early checks are slow, so later ones finish first; errors are reported
  // by checks that did not set the category themselves, so theirs comes
  // from the check before them in the run.
  const std::vector<std::string> tasks = {
      "one 60 S 3", "two 40 E", "three 0 -", "four 20 S 1", "five 0 E", "six 30 E",
      "seven 0 S 5", "eight 10 -", "nine 0 E", "ten 5 S 2", "eleven 0 E", "twelve 0 -",
  };
  const Outcome straight = runTasks(1, tasks);
  ASSERT_NE(straight.out.find("ERROR RECORD0007: /data/kc001y111.dat fault found in two."), std::string::npos)
      << straight.out;
  ASSERT_NE(straight.out.find("ERROR PAGE0007: /data/kc001y111.dat fault found in five."), std::string::npos);
  // Workers copied from the process (where there are such) and workers
  // started afresh.
  for (const char* start : {"copy", "fresh"}) {
    kvtest::ScopedEnvironment start_env("KVCHECK_WORKER_START", start);
    for (unsigned workers : {2u, 3u, 8u}) {
      SCOPED_TRACE(std::string(start) + ", workers " + std::to_string(workers));
      const Outcome side_by_side = runTasks(workers, tasks);
      EXPECT_EQ(side_by_side.out, straight.out);
      EXPECT_EQ(side_by_side.notes, straight.notes);
      EXPECT_EQ(side_by_side.total_errors, straight.total_errors);
      EXPECT_EQ(side_by_side.category_left, straight.category_left);
    }
  }
}

TEST(CheckQueueDeathTest, FatalErrorInAWorkerEndsTheRunAfterTheChecksBeforeIt) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(runTasks(3, {"one 50 -", "two 0 F", "three 0 -"}), ::testing::ExitedWithCode(1),
              "duvirav: unable to go on with two\\.");
}

TEST(CheckQueueDeathTest, AWorkerThatDiesEndsTheRun) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(runTasks(2, {"one 0 -", "two 0 D", "three 0 -"}), ::testing::ExitedWithCode(1),
              "duvirav: the check of `two 0 D' ended before it was done\\.");
}

}  // namespace

// A worker started afresh runs the stand-in check for the run that made
// it; otherwise the tests run.
int main(int argc, char** argv) {
  if (kv::WorkerPipes pipes; kv::workerArguments(argc, argv, pipes)) {
    kv::RunState run;
    kv::platformInit();
    kv::CheckQueue queue{run, kvtest::testEngine()};
    queue.runWorker(pipes, [&run](std::string_view task) { standInCheck(run, task); });
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
