// The key check's walk, on whole payroll year files from the writer: what
// it sends, and how a stop request ends it.
#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <string>

#include "checks/expansion.h"
#include "checks/scans.h"
#include "core/run_state.h"
#include "tests/engine/engine_fixture.h"
#include "tools/writer/payroll_writer.h"

namespace kvtest {
namespace {

std::ostringstream trace;
uint32_t stop_at = 0;  // the event at which a stop is requested (0: none)

// Records the key check's events; answers a stop as the program's handler
// does, with nothing recorded.
int traceEvent(kv::RunState& run, uint32_t code, const kv::CheckEventRecord& record, const char* name) {
  if (kv::stopRequested(run)) return kv::STOP_CODE;
  if (code < kv::EV_KEY_CHECK_START) return 0;
  trace << std::hex << code << std::dec << ' ' << (name ? name : "");
  const auto* r = kv::eventRecord<kv::KeyCheckEventRecord>(record);
  if (r && code != kv::EV_KEY_CHECK_START) trace << ' ' << r->record_id;
  trace << '\n';
  if (code == stop_at) run.stop_requested = 1;
  return 0;
}

class KeyCheckTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    trace.str("");
    stop_at = 0;
  }
  // The data scan, both cross checks and the key check, as the payroll
  // year file's check runs them; the key check's answer.
  int check(const kvw::PayrollYearFile& made) {
    auto file = openBytes(made.bytes, "kc001y11.dat");
    if (!file) return -100;
    kv::PayrollExpansion expansion(file.get(), kvw::employeeSizeForYear(111));
    kv::KeyCheckFacts facts;
    EXPECT_EQ(kv::payrollDataScan(run, *file, expansion, events, nullptr, &facts), 0);
    kv::KeyTally codes(facts, kv::KeyCheckRecord::EMPLOYEE), ids(facts, kv::KeyCheckRecord::ARCHIVE);
    EXPECT_EQ(kv::crossCheckEmployeeCode(*file, events, "employee code", &codes), 0);
    EXPECT_EQ(kv::crossCheckEmployeeId(*file, events, "employee ID", &ids), 0);
    return kv::keyCheck(*file, events, codes, ids);
  }

  // The run the checks report into, and the handler that traces them.
  kv::RunState run;
  kv::CheckEvents events{traceEvent, &run};
};

kvw::PayrollYearFile swappedKeys() {
  kvw::PayrollYearSpec spec;
  spec.fault = kvw::PayrollFault::keys_swapped;
  return kvw::payrollYearFile(spec);
}

TEST_F(KeyCheckTest, EventsOfEachIndexBetweenItsStartAndEnd) {
  const kvw::PayrollYearFile made = swappedKeys();
  EXPECT_EQ(check(made), 0);
  const uint32_t first = made.employee_records[0], second = made.employee_records[1];
  EXPECT_EQ(trace.str(), "1316 employee code\n1318 employee code " + std::to_string(second) +
                             "\n1318 employee code " + std::to_string(first) +
                             "\n131c employee code\n1316 employee ID\n131c employee ID\n");
}

// A stop ends the walk at once: no later key, no record test, no closing
// event, and the other index is not begun.
TEST_F(KeyCheckTest, StopRequestEndsTheCheck) {
  stop_at = kv::EV_KEY_OTHER_EMPLOYEE;
  const kvw::PayrollYearFile made = swappedKeys();
  EXPECT_EQ(check(made), kv::STOP_CODE);
  EXPECT_EQ(trace.str(),
            "1316 employee code\n1318 employee code " + std::to_string(made.employee_records[1]) + "\n");
}

}  // namespace
}  // namespace kvtest
