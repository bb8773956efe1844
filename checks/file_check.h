// The check of one data file: what its scans share while they run, made by
// the check of that file and passed down its scans.
#pragma once

#include <optional>
#include <string>

#include "checks/expansion.h"
#include "core/run_state.h"
#include "engine/engine.h"
#include "records/records.h"

namespace kv {

// The signature scan's search with the widest vectors this processor runs
// (the program's choice).
constexpr unsigned WIDEST_VECTORS = ~0u;

struct FileCheck {
  FileCheck(RunState& run, Engine& engine, std::string path) : run(run), engine(engine), path(std::move(path)) {}
  FileCheck(const FileCheck&) = delete;
  FileCheck& operator=(const FileCheck&) = delete;

  // The run the check reports into.
  RunState& run;
  // The engine the file is opened through.
  Engine& engine;
  // The file, as its error lines name it.
  const std::string path;
  // The file opened through the engine (null: not open).
  DataFilePtr file;
  // A payroll year file's expansion of its coded records, made for its data
  // scan.
  std::optional<PayrollExpansion> expansion;
  // What the employee check remembers from one record to the next.
  EmployeeCheckMemo employee_memo;
  // The vector width in bytes the signature scan searches with: 16, 32 or
  // 64, 0 sample by sample, or WIDEST_VECTORS. Tests set it to compare the
  // ways; what is found never depends on it.
  unsigned signature_vector_width = WIDEST_VECTORS;
};

}  // namespace kv
