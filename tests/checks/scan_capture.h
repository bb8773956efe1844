// Test support for the scans: the run state set up as the program sets it,
// standard output captured in a temporary file, and a recording handler.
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

// Captures what the scans print on a redirected standard output at the
// default listing level (4), with the program's engine error hook.
class Capture {
 public:
  explicit Capture(uint32_t listing_level = 4) {
    kv::resetRunState();
    kv::platformInit();
    kv::setEngineErrorHook(kvtest::testEngine(), kv::engineErrorCallback, nullptr);
    kv::run.options.listing_level = listing_level;
    kv::run.current_file_label.assign(1, 'F');
    stream_ = kvtest::temporaryStream();
    kv::openChannels(nullptr, stream_, nullptr);
  }
  ~Capture() {
    kv::closeChannels();
    if (stream_) std::fclose(stream_);
    kv::resetRunState();
  }
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  // Everything written so far (committed lines only).
  std::string text() const { return kvtest::streamContents(stream_); }
  std::vector<std::string> lines() const { return kvtest::splitLines(text()); }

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
inline int recordingHandler(uint32_t event, const kv::CheckEventRecord& record, const char*) {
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
      kv::run.stop_requested = 1;
      return kv::STOP_CODE;
    }
    return 0;
  }
  seen().push_back(std::move(s));
  return 0;
}

inline std::vector<uint32_t> eventCodes() {
  std::vector<uint32_t> codes;
  for (const auto& e : seen()) codes.push_back(e.event);
  return codes;
}

}  // namespace scantest
