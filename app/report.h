// The report of a run for scripts (-jFILE): a JSON document that tells
// what was searched, every file checked with its result and errors, every
// company with its lock and verdict, and a verdict for the run.
//
// It is written three times at most, each time whole, to a temporary name
// beside FILE that is then renamed into place: at the start with the
// verdict "running" (so a run that dies never leaves an older verdict
// standing), at the end with the run's verdict, and from the exit handler
// when a fatal error ended the run, with its message. What it holds is
// gathered in the run's process from the output as it is replayed, so it
// is the same however many workers check the files.
#pragma once

#include <memory>

namespace kv {

class CheckDriver;
struct RunState;

// The report of one run, owned by the run's top.
class RunReport {
 public:
  // The report of `run`.
  explicit RunReport(RunState& run);
  ~RunReport();
  RunReport(const RunReport&) = delete;
  RunReport& operator=(const RunReport&) = delete;

  // The program's arguments, for the report (before the command line is
  // read).
  void noteArguments(int argc, char** argv);
  // After the command line: when a report was asked for, starts gathering
  // what `driver` tells of the checks and writes the report of a run in
  // progress. A report that cannot be written is a fatal error.
  void start(CheckDriver& driver);
  // At the end of the run: the final report, with the run's exit status.
  void finish(int exit_status);
  // From the exit handler: when a fatal error ended a run that asked for a
  // report, the report with what happened; a failure to write it is shown
  // (the run is ending already).
  void end(CheckDriver& driver);

 private:
  class Report;
  std::unique_ptr<Report> report_;
};

}  // namespace kv
