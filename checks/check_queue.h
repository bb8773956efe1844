// Files checked side by side.
//
// A check of one file starts from the run's options and leaves a result,
// error lines and a count of errors; of what the checks before it left it
// reads only a few values (the error category, the records' tax year, the
// file employee size). So with workers allowed, each file is checked by a
// worker (a copy of the process that checks one file after another) while
// discovery goes on to the next, and the run keeps everything it would have
// printed meanwhile (headings, company lines, the workers' output) in
// journals that it replays in the order of discovery. A worker that reads
// one of those values before its check has set it asks the run, which
// answers once every check before it is replayed. So what the run shows,
// its error file, its results and its exit status are those of checking
// the files one after another.
//
// A company's lock is given back only when every check queued before its
// group ended has been replayed, so no file is checked outside the lock.
// The stop key is answered while waiting: the check whose output is being
// replayed is given it and stops as it would have; the other workers are
// ended and what was not yet replayed is dropped.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/run_state.h"
#include "engine/engine.h"
#include "platform/platform.h"

namespace kv {

// Runs one check in whichever process it is given to: `task` is what
// queueCheck was given.
using CheckRunner = std::function<void(std::string_view task)>;

// The queue of a run's checks: the workers it has made, the checks and
// output waiting to be replayed, and how many checks may run at once. It
// belongs to the run's top, which makes one for the run (and one in a
// worker started afresh).
class CheckQueue {
 public:
  // The queue of the checks of `run`, which it replays their output into;
  // companies queued for closing are given back to `engine`.
  CheckQueue(RunState& run, Engine& engine);
  // The engine of the run's checks and companies.
  Engine& engine() const;
  // Whether the program's main looks for worker arguments (workerArguments),
  // so that a worker may be the program started afresh (off to start with:
  // a worker is then only ever a copy of the process, where there are such).
  void setTakesWorkerArguments(bool takes);
  // Ends every worker left and gives back the companies queued for closing.
  ~CheckQueue();
  CheckQueue(const CheckQueue&) = delete;
  CheckQueue& operator=(const CheckQueue&) = delete;

  // Starts the run's queue with at most `workers` checks at once and the
  // procedure that runs them; with 1 (the start value) every check runs at
  // once, in this process. Workers are made as checks need them and kept
  // for the next checks.
  void start(unsigned workers, CheckRunner runner);
  // Runs the check `task` of the file `label`: in a worker when the queue
  // has workers (waiting for one first), else at once.
  void queueCheck(const std::string& label, std::string_view task);
  // Gives back a company (and its lock) once everything queued before this
  // is replayed.
  void queueCompanyClose(CompanyPtr company);
  // Replays what the checks have sent so far, without waiting.
  void pump();
  // Waits for every queued check and replays everything; at the stop key,
  // drops what is left. 0 or STOP_CODE.
  int finish();
  // Ends every worker, gives back the companies queued for closing and
  // drops all output not replayed.
  void abandon();
  // After finish: the workers are told there is no more work and waited
  // for.
  void endWorkers();
  // The life of a worker started afresh, reached from main: it takes what
  // the run tells it of itself (its options and channels), then checks one
  // file after another with `runner` until the run sends no more. A worker
  // made as a copy of the run lives the same life, on the same messages.
  [[noreturn]] void runWorker(const WorkerPipes& pipes, CheckRunner runner);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace kv
