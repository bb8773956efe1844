// Test support for the scans: a run of the test's own set up as the program
// sets one up, standard output captured in a temporary file, and a
// recording handler.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "checks/engine_reports.h"
#include "checks/scans.h"
#include "core/output.h"
#include "core/run_state.h"
#include "engine/engine.h"
#include "platform/platform.h"
#include "tests/common/test_engine.h"
#include "tests/common/testutil.h"

namespace scantest {

// Captures what the scans print for its run on a redirected standard
// output at the default listing level (4), with the program's engine error
// hook reporting into the run. The run is the capture's own, or one given
// (which starts afresh), for what holds on to its run (a check driver).
class Capture {
 public:
  explicit Capture(uint32_t listing_level = 4) : Capture(own_run_, listing_level) {}
  Capture(kv::RunState& given, uint32_t listing_level) : run(given) {
    kv::resetRunState(run);
    kv::platformInit();
    kv::setEngineErrorHook(kvtest::testEngine(), kv::engineErrorCallback, nullptr);
    kv::setEngineErrorContext(kvtest::testEngine(), &run);
    run.options.listing_level = listing_level;
    run.current_file_label.assign(1, 'F');
    stream_ = kvtest::temporaryStream();
    run.output.openChannels(nullptr, stream_, nullptr);
  }
  ~Capture() {
    run.output.closeChannels();
    if (stream_) std::fclose(stream_);
    // The engine outlives the run it reported into.
    kv::setEngineErrorHook(kvtest::testEngine(), nullptr, nullptr);
    kv::setEngineErrorContext(kvtest::testEngine(), nullptr);
  }
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  // Everything written so far (committed lines only).
  std::string text() const { return kvtest::streamContents(stream_); }
  std::vector<std::string> lines() const { return kvtest::splitLines(text()); }

 private:
  kv::RunState own_run_;

 public:
  // The run the scans report into.
  kv::RunState& run;

 private:
  FILE* stream_ = nullptr;
};

// One event as a recording handler saw it.
struct Seen {
  uint32_t event = 0;
  int32_t status = 0;
  uint32_t record_id = 0;
  uint32_t record_type = 0;
  std::vector<uint8_t> data;
};

inline std::vector<Seen>& seen() {
  static std::vector<Seen> events;
  return events;
}
// Answer of the recording handler to the n-th record event (0 based), or
// never (-1).
inline int& stopAtRecord() {
  static int n = -1;
  return n;
}

// Records every event; data events keep a copy of their record.
inline int recordingHandler(kv::RunState& run, uint32_t event, const kv::CheckEventRecord& record, const char*) {
  Seen s;
  s.event = event;
  const auto* r = kv::eventRecord<kv::DataScanRecord>(record);
  if ((event == kv::EV_RECORD_READ || event == kv::EV_DATA_READ) && r) {
    s.status = r->status;
    s.record_id = r->record_id;
    s.record_type = r->record_type;
    if (r->data) s.data.assign(r->data, r->data + r->size);
    int records = 0;
    for (const auto& e : seen()) records += e.event == event;
    seen().push_back(std::move(s));
    if (records == stopAtRecord()) {
      run.stop_requested = 1;
      return kv::STOP_CODE;
    }
    return 0;
  }
  seen().push_back(std::move(s));
  return 0;
}

// The recording handler, for `run`.
inline kv::CheckEvents recording(kv::RunState& run) { return {recordingHandler, &run}; }

inline std::vector<uint32_t> eventCodes() {
  std::vector<uint32_t> codes;
  for (const auto& e : seen()) codes.push_back(e.event);
  return codes;
}

}  // namespace scantest
