#include "app/run.h"

#include <cstdio>
#include <cstdlib>

#include "app/command_line.h"
#include "app/summaries.h"
#include "checks/check_queue.h"
#include "checks/driver.h"
#include "checks/engine_reports.h"
#include "core/output.h"
#include "core/run_state.h"
#include "discovery/discovery.h"
#include "engine/engine.h"
#include "platform/platform.h"

namespace kv {

namespace {

// Whether this run created its error file (only then is it deleted).
bool error_file_created = false;

// Out of memory is not reported; the callers handle a missing block.
int ignoreOutOfMemory(int, const size_t*) { return 0; }

// No platform operation is retried: each one reports its failure to its
// caller. A failure that says nothing about the file or directory asked
// for (the system is out of descriptors or memory, or a directory could
// not be read to its end) would otherwise pass for a file that cannot be
// opened, a lock held elsewhere or a directory with nothing in it: it ends
// the run with the system's reason.
int failWithoutRetry(unsigned op, const PlatformErrorArgs&) {
  const uint32_t error = lastSystemError();
  const bool listing = op == OP_FIND_FIRST || op == OP_FIND_NEXT;
  if (isOutOfResources(error) || (listing && !isUnlistableDirectory(error)))
    fatalError("%s", systemErrorText(error).c_str());
  return -1;
}

// The company registry could not take a company's lock: give up at once.
int onLockBusy(const char*, const char*) {
  run.lock_failed = 1;
  return -1;
}

// The layers' start and hooks, the same in a run and in its workers.
void setupLayers() {
  resetRunState();
  setOutOfMemoryHook(ignoreOutOfMemory, nullptr);
  platformInit();
  setPlatformErrorHook(failWithoutRetry, nullptr);
  engineInit();
  setEngineErrorHook(engineErrorCallback, nullptr);
  setLockBusyCallback(onLockBusy);
  resetCheckDriver();
}

// A worker started afresh: the layers set up as in the run, which then
// tells it its options and channels; it has no console, no error file and
// no exit handler of its own.
[[noreturn]] void runWorker(const WorkerPipes& pipes) {
  setupLayers();
  runCheckWorker(pipes, runQueuedCheck);
}

}  // namespace

void runSetup() {
  static bool exit_handler_registered = false;
  error_file_created = false;
  if (!exit_handler_registered) {
    std::atexit(runEnd);
    exit_handler_registered = true;
  }
  setupLayers();
  check_results.clear();
  run.options.verbosity = 2;

  // With no controlling terminal there is no console channel (and no stop
  // key); the run goes on and fatal messages go to standard error. The
  // terminal's own settings come back on every way out, signals included.
  openChannels(openConsole(), stdout, stderr);
}

int runMain(int argc, char** argv) {
  if (WorkerPipes pipes; workerArguments(argc, argv, pipes)) runWorker(pipes);
  runSetup();
  // A setting that is not understood is not guessed at.
  const unsigned workers = workerLimit();
  if (workers == 0) fatalError("invalid KVCHECK_WORKERS value `%s'", std::getenv("KVCHECK_WORKERS"));
  readCommandLine(argc, argv);
  error_file_created = errorFile() != nullptr;
  // Files are checked side by side by workers, their output replayed in
  // the order of the files.
  startCheckQueue(workers, runQueuedCheck);

  for (SearchSpec& spec : run.search_list) {
    if (run.stop_requested || pollStop() == STOP_CODE) break;
    WalkRequest request;
    request.walk_mode = spec.walk_mode;
    request.path = spec.path;
    discoverFiles(request, onDiscoveryEvent, &spec);
    if (run.stop_requested) break;
  }
  if (finishChecks() == 0) endCheckWorkers();

  printAt(2, "\n\n");
  if (run.stop_requested) printAt(2, "**** Program stopped by user ****\n\n");
  if (run.options.summary_level != 0) {
    summariseFiles(run.options.summary_level, run.options.summarise_good, run.options.summarise_bad);
  }
  if (run.options.summarise_errors) summariseErrorsAgain();
  summariseRun();
  return run.total_errors != 0 ? 1 : 0;
}

void runEnd() {
  // Workers still checking (a fatal error ends the run) are ended.
  abandonChecks();
  const bool created = error_file_created || errorFile() != nullptr;
  closeErrorFile();
  // A file of that name that this run did not create is left alone.
  if (created && !run.options.keep_error_file) deleteFile(run.options.error_file_name.c_str());
  error_file_created = false;
  closeChannels();
  run.search_list.clear();
  check_results.clear();
  restoreConsole();
  if (run.options.beep) soundTone(932, 50);
}

}  // namespace kv
