#include "app/run.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "app/command_line.h"
#include "app/report.h"
#include "app/summaries.h"
#include "checks/check_queue.h"
#include "checks/driver.h"
#include "checks/engine_reports.h"
#include "core/output.h"
#include "core/run_state.h"
#include "discovery/discovery.h"
#include "engine/engine.h"
#include "platform/platform.h"
#include "records/records.h"

namespace kv {

namespace {

// The run of this process (the run's own or a worker's) and what it runs
// with: its data file engine, its check queue and driver, its report, and
// whether it created its error file (only then is it deleted). The run
// comes first and the engine next: they outlive the queue and the driver,
// which report into the run and give back their companies to the engine.
struct App {
  explicit App(const Console& console) : queue(run, engine), driver(run, queue), report(run) {
    run.console = console;
  }
  // The one run of the process, handed from here to everything that
  // checks, counts or prints for it.
  RunState run;
  Engine engine;
  CheckQueue queue;
  CheckDriver driver;
  RunReport report;
  bool error_file_created = false;
};

// The run of this process, made by runSetup (or by a worker started afresh)
// and tidied up by the exit handler, which a fatal error reaches from
// anywhere and which takes no argument: the one pointer to the run, which
// the handlers named by the platform (its failure hook) reach it through
// too. The pointer itself is set up before the exit handler is registered,
// so the run it owns (its engine among it) is let go of only after the
// handler has run: the run's end still closes the companies left open after
// runMain has returned.
std::unique_ptr<App> the_app;

// Out of memory is not reported; the callers handle a missing block.
int ignoreOutOfMemory(int, const size_t*) { return 0; }

// No platform operation is retried: each one reports its failure to its
// caller. A failure that says nothing about the file or directory asked
// for (the system is out of descriptors or memory) would otherwise pass for
// a file that cannot be opened, a lock held elsewhere or a directory with
// nothing in it: it ends the run with the system's reason. A directory that
// cannot be listed, or not to its end, is named by the walk as a place that
// could not be searched, and the run goes on.
int failWithoutRetry(unsigned, const PlatformErrorArgs&) {
  const uint32_t error = lastSystemError();
  if (isOutOfResources(error) && the_app != nullptr) fatalError(the_app->run, "%s", systemErrorText(error).c_str());
  return -1;
}

// The place a search entry names, as typed.
std::string_view typedPlace(const SearchSpec& spec) { return spec.typed.empty() ? spec.path : spec.typed; }

// Whether the place of a search entry can be walked; if not, it is named as
// a place that could not be searched. The walk finds out the rest (a
// directory that cannot be listed).
bool searchable(CheckDriver& driver, const SearchSpec& spec) {
  if (spec.walk_mode == WALK_EVERYWHERE) return true;
  if (spec.too_long) {
    driver.reportUnsearchedPlace(typedPlace(spec), searchFailureText(SearchFailure::PATH_TOO_LONG, 0), false);
    return false;
  }
  int is_directory = 0;
  if (pathExists(spec.path.c_str(), &is_directory) != 0) {
    const uint32_t error = lastSystemError();
    const SearchFailure failure = error == 0 ? SearchFailure::NO_SUCH_DIRECTORY : searchFailureOf(error);
    driver.reportUnsearchedPlace(typedPlace(spec), searchFailureText(failure, error), false);
    return false;
  }
  if (is_directory == 0) {
    driver.reportUnsearchedPlace(typedPlace(spec), searchFailureText(SearchFailure::NOT_A_DIRECTORY, 0), false);
    return false;
  }
  return true;
}

// 1 when an error was found; 2 when none was, but not everything was
// checked: a place that counts could not be searched, or the user stopped
// the run; 0 when every place was searched and found clean.
int exitStatus(const RunState& run) {
  if (run.total_errors != 0) return 1;
  if (run.stop_requested) return 2;
  for (const UnsearchedPlace& place : run.unsearched_places)
    if (!place.counted_only) return 2;
  return 0;
}

// The company registry could not take a company's lock: give up at once.
// The callback's context is the run.
int onLockBusy(void* context, const char*, const char*) {
  static_cast<RunState*>(context)->lock_failed = 1;
  return -1;
}

// The layers' start and hooks, the same in a run and in its workers.
void setupLayers(App& app) {
  setOutOfMemoryHook(ignoreOutOfMemory, nullptr);
  platformInit();
  setPlatformErrorHook(failWithoutRetry, nullptr);
  engineInit(app.engine);
  setEngineErrorHook(app.engine, engineErrorCallback, nullptr);
  setEngineErrorContext(app.engine, &app.run);
  setLockBusyCallback(app.engine, onLockBusy, &app.run);
  registerRecordTextMakers(app.run);
  app.driver.reset();
}

// A worker started afresh: the layers set up as in the run, which then
// tells it its options and channels; it has no console, no error file and
// no exit handler of its own.
[[noreturn]] void runWorker(const WorkerPipes& pipes) {
  the_app = std::make_unique<App>(Console{});
  App& app = *the_app;
  setupLayers(app);
  app.queue.runWorker(pipes, [&app](std::string_view task) { app.driver.runQueuedCheck(task); });
}

}  // namespace

void runSetup() {
  // The exit handler is registered with the first run of the process.
  // A run made again keeps the process's console.
  const bool first = the_app == nullptr;
  const Console console = first ? Console{} : the_app->run.console;
  the_app.reset();
  the_app = std::make_unique<App>(console);
  if (first) std::atexit(runEnd);
  setupLayers(*the_app);
  RunState& run = the_app->run;
  run.options.verbosity = 2;

  // With no controlling terminal there is no console channel (and no stop
  // key); the run goes on and fatal messages go to standard error. The
  // terminal's own settings come back on every way out, signals included.
  run.output.openChannels(run.console.open(), stdout, stderr);
}

int runMain(int argc, char** argv) {
  if (WorkerPipes pipes; workerArguments(argc, argv, pipes)) runWorker(pipes);
  runSetup();
  App& app = *the_app;
  RunState& run = app.run;
  // A setting that is not understood is not guessed at.
  const unsigned workers = workerLimit();
  if (workers == 0) fatalError(run, "invalid KVCHECK_WORKERS value `%s'", std::getenv("KVCHECK_WORKERS"));
  app.report.noteArguments(argc, argv);
  readCommandLine(run, argc, argv);
  app.error_file_created = run.output.errorFile() != nullptr;
  // A report asked for says "running" before anything is searched.
  app.report.start(app.driver);
  // Files are checked side by side by workers, their output replayed in
  // the order of the files. This program's main looks for worker
  // arguments, so a worker may be the program started afresh.
  app.queue.setTakesWorkerArguments(true);
  app.queue.start(workers, [&app](std::string_view task) { app.driver.runQueuedCheck(task); });

  for (SearchSpec& spec : run.search_list) {
    if (run.stop_requested || pollStop(run) == STOP_CODE) break;
    if (!searchable(app.driver, spec)) continue;
    WalkRequest request;
    request.walk_mode = spec.walk_mode;
    request.path = spec.path;
    app.driver.setSearch(spec);
    discoverFiles(request, CheckDriver::onDiscoveryEvent, &app.driver);
    if (run.stop_requested) break;
  }
  if (app.queue.finish() == 0) app.queue.endWorkers();

  printAt(run, 2, "\n\n");
  if (run.stop_requested) printAt(run, 2, "**** Program stopped by user ****\n\n");
  if (run.options.summary_level != 0) {
    summariseFiles(run, app.engine, app.driver.results(), run.options.summary_level, run.options.summarise_good,
                   run.options.summarise_bad);
  }
  if (run.options.summarise_errors) summariseErrorsAgain(run);
  summariseRun(run);
  const int status = exitStatus(run);
  app.report.finish(status);
  return status;
}

void runEnd() {
  if (the_app == nullptr) return;
  App& app = *the_app;
  // Workers still checking (a fatal error ends the run) are ended.
  app.queue.abandon();
  // A fatal error ended the run: its report says so.
  app.report.end(app.driver);
  const bool created = app.error_file_created || app.run.output.errorFile() != nullptr;
  app.run.output.closeErrorFile();
  // A file of that name that this run did not create is left alone.
  if (created && !app.run.options.keep_error_file) deleteFile(app.run.options.error_file_name.c_str());
  app.error_file_created = false;
  app.run.output.closeChannels();
  app.run.search_list.clear();
  app.driver.clearResults();
  restoreConsole();
  if (app.run.options.beep) app.run.console.soundTone(932, 50);
}

}  // namespace kv
