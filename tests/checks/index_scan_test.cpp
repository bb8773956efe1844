// The index scan and the cross checks between the payroll year file's
// indexes and its records, seen through a recording handler.
#include <gtest/gtest.h>

#include "checks/engine_reports.h"
#include "checks/scans.h"
#include "core/run_state.h"
#include "tests/checks/scan_capture.h"
#include "tests/common/index_damage.h"
#include "tests/engine/engine_fixture.h"
#include "tools/writer/index_writer.h"
#include "tools/writer/records_writer.h"

namespace kvtest {
namespace {

// Builds small payroll data files in memory, runs the index scan or a cross check over them, and
// compares the events sent with an expected list. The handler recordEvent turns each event into an
// Event in the global list recorded, and answers with a stop when the code equals stop_on; SetUp
// resets both, so a test sets stop_on itself before the call. Damage is done to the finished
// bytes, after the builder's finish and before the file is opened. The last part writes such files
// to a temporary directory, runs the kvcheck program on them and compares its exit status and
// printed lines.
constexpr uint32_t PAGE = 512;

// One event flattened for comparison: the parts of its record that matter are copied out, and what
// an event does not carry keeps its default. An end event can so be written as code and name
// alone.
struct Event {
  Event(uint32_t c, std::string n, uint32_t i = 0, uint32_t r = 0, std::string k = "")
      : code(c), name(std::move(n)), index_number(i), record_id(r), key_text(std::move(k)) {}
  uint32_t code;
  std::string name;
  uint32_t index_number;
  uint32_t record_id;
  std::string key_text;
  // Compares all five members, so an index number or key text on an event that is expected without
  // one fails the test as well.
  bool operator==(const Event&) const = default;
};

// Lets gtest print readable lists when a comparison fails. The code is in hex; std::dec must
// follow it, as the stream would otherwise go on printing index number and record id in hex.
std::ostream& operator<<(std::ostream& out, const Event& e) {
  return out << std::hex << "{0x" << e.code << std::dec << " '" << e.name << "' " << e.index_number << " "
             << e.record_id << " '" << e.key_text << "'}";
}

// Global because the free function recordEvent fills it. It outlives a single test, and it gathers
// the events of several calls within one test until it is cleared.
std::vector<Event> recorded;
uint32_t stop_on = 0;  // the handler answers STOP_CODE to this event

// Checks that the record's type fits the event code, then notes the event. With a wrong or absent
// record the test fails at once, the event is left out of the list and the answer is 0, so the
// scan goes on.
int recordEvent(kv::RunState&, uint32_t code, const kv::CheckEventRecord& record, const char* name) {
  // A null name becomes an empty one, since a std::string must not be made from a null pointer.
  Event e{code, name ? name : ""};
  if (code == kv::EV_INDEX_SCAN_START || code == kv::EV_INDEX_FAULTY) {
    const auto* r = kv::eventRecord<kv::IndexScanRecord>(record);
    if (r == nullptr) {
      ADD_FAILURE() << "no index record with event " << std::hex << code;
      return 0;
    }
    e.index_number = r->index_number;
    // Checked here for both index events, not kept in Event, so the expected lists need not
    // mention it.
    EXPECT_EQ(r->value, 1u);
  } else if (code == kv::EV_CROSS_CHECK_START || code == kv::EV_CROSS_NO_RECORD || code == kv::EV_CROSS_NO_ARCHIVE) {
    const auto* r = kv::eventRecord<kv::CrossCheckRecord>(record);
    if (r == nullptr) {
      ADD_FAILURE() << "no cross check record with event " << std::hex << code;
      return 0;
    }
    e.index_number = r->index_number;
    // The start event is held only to its index number; its record id and key text are not looked
    // at.
    if (code != kv::EV_CROSS_CHECK_START) {
      e.record_id = r->record_id;
      e.key_text = r->key_text;
    }
  } else {
    // Any other code, such as the end events, must come with an empty record.
    EXPECT_TRUE(std::holds_alternative<std::monostate>(record)) << "a record with event " << std::hex << code;
  }
  // Noted before the answer is given, so the event that causes a stop is itself in the list.
  recorded.push_back(e);
  return code == stop_on ? kv::STOP_CODE : 0;
}

// A payroll year file in miniature: employee records, their codes in the
// "employee code" index and their archive keys in the "employee ID" index.
struct Employee {
  std::string code;
  uint32_t number;
  uint32_t record_id = 0;  // filled in when built
};

// Order matters for the helpers: addEmployees must come before codeKeys, because the keys hold the
// record ids that only adding the records supplies.
class IndexScanTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    // Events and the stop code of an earlier test in the same process would otherwise leak into
    // this one.
    recorded.clear();
    stop_on = 0;
  }

  // Adds one record per employee and gives each its record id.
  void addEmployees(kvw::DataFileBuilder& builder, std::vector<Employee>& employees) {
    // The records start on a page of their own, and all have the same 40 bytes; what tells them
    // apart here is the id, written back into the caller's list.
    builder.newRecordPage();
    std::vector<uint8_t> data(40, 0x20);
    for (auto& e : employees) e.record_id = builder.addRecord(0x0105, data);
  }

  // Makes one key per employee, sorted as the index is to hold them. Called before addEmployees,
  // it would put record id 0 into each key.
  std::vector<std::vector<uint8_t>> codeKeys(const std::vector<Employee>& employees) {
    std::vector<std::vector<uint8_t>> keys;
    for (const auto& e : employees) keys.push_back(kvw::employeeCodeKey(e.code, e.number, e.record_id));
    // Only the first six bytes, the code, decide the order; number and record id do not. Keys with
    // equal codes would come out in no fixed order, so the tests use distinct codes.
    std::sort(keys.begin(), keys.end(),
              [](const auto& a, const auto& b) { return std::lexicographical_compare(a.begin(), a.begin() + 6, b.begin(), b.begin() + 6); });
    return keys;
  }

  // The recording handler, reporting into the test's run.
  kv::CheckEvents events() { return {recordEvent, &run}; }

  kv::RunState run;
  kv::DataFilePtr file;
};

// ---------------------------------------------------------------------------
// Index scan

TEST_F(IndexScanTest, SoundAndEmptyIndexesPass) {
  kvw::DataFileBuilder builder(PAGE);
  kvw::buildIndex(builder, kvw::employeeCodeShape(),
                  {kvw::employeeCodeKey("A", 1, 0), kvw::employeeCodeKey("B", 2, 0)});
  // An index built with no keys is still an index and must pass, unlike one that cannot be opened.
  kvw::buildIndex(builder, kvw::payDetailsShape(), {});
  file = openBytes(builder.finish());

  EXPECT_EQ(kv::indexScan(*file, 1, kv::EMPLOYEE_CODE_INDEX, events(), "employee code"), 0);
  EXPECT_EQ(kv::indexScan(*file, 3, kv::PAY_DETAILS_INDEX, events(), "pay details"), 0);
  // Both scans append to the same list, so this also shows that the first one ended before the
  // second began.
  EXPECT_EQ(recorded, (std::vector<Event>{{kv::EV_INDEX_SCAN_START, "employee code", 1},
                                          {kv::EV_INDEX_SCAN_END, "employee code"},
                                          {kv::EV_INDEX_SCAN_START, "pay details", 3},
                                          {kv::EV_INDEX_SCAN_END, "pay details"}}));
}

TEST_F(IndexScanTest, FaultyIndexIsReportedAndTheScansGoOn) {
  kvw::DataFileBuilder builder(PAGE);
  kvw::IndexShape shape = kvw::payDetailsShape();
  // Three keys at two to a leaf give two leaves, so that leaves[1] exists and has a neighbour
  // before it.
  shape.max_leaf_keys = 2;
  kvw::BuiltIndex index = kvw::buildIndex(builder, shape, {kvw::payDetailsKey(1, 0), kvw::payDetailsKey(2, 0),
                                                            kvw::payDetailsKey(3, 0)});
  auto bytes = builder.finish();
  // Clears the second leaf's link back to the first. The keys themselves stay as they were; only
  // the chain is wrong.
  setNode32(bytes, PAGE, index.leaves[1], NODE_PREVIOUS, 0);
  file = openBytes(bytes);

  // The fault shows in the events, not in the result: 0 lets the caller go on with the next index.
  EXPECT_EQ(kv::indexScan(*file, 3, kv::PAY_DETAILS_INDEX, events(), "pay details"), 0);
  EXPECT_EQ(recorded, (std::vector<Event>{{kv::EV_INDEX_SCAN_START, "pay details", 3},
                                          {kv::EV_INDEX_FAULTY, "pay details", 3},
                                          {kv::EV_INDEX_SCAN_END, "pay details"}}));
}

TEST_F(IndexScanTest, IndexThatCannotBeOpenedIsFaultyAndStopsTheFile) {
  file = openBytes(plainFile(1));
  // Here the result is not 0, in contrast to an index that opens but is faulty. The end event is
  // still sent, so start and end stay paired.
  EXPECT_NE(kv::indexScan(*file, 2, kv::EMPLOYEE_ID_INDEX, events(), "employee ID"), 0);
  EXPECT_EQ(recorded, (std::vector<Event>{{kv::EV_INDEX_SCAN_START, "employee ID", 2},
                                          {kv::EV_INDEX_FAULTY, "employee ID", 2},
                                          {kv::EV_INDEX_SCAN_END, "employee ID"}}));
}

TEST_F(IndexScanTest, StopAtTheStartSkipsTheCheck) {
  file = openBytes(plainFile(1));
  stop_on = kv::EV_INDEX_SCAN_START;
  // The test before this one gets a faulty event from the same file and index. That none comes
  // here shows that the check itself was not run, while the closing event still was sent.
  EXPECT_EQ(kv::indexScan(*file, 2, kv::EMPLOYEE_ID_INDEX, events(), "employee ID"), kv::STOP_CODE);
  EXPECT_EQ(recorded, (std::vector<Event>{{kv::EV_INDEX_SCAN_START, "employee ID", 2},
                                          {kv::EV_INDEX_SCAN_END, "employee ID"}}));
}

// ---------------------------------------------------------------------------
// Cross checks

TEST_F(IndexScanTest, EmployeeCodeKeysNeedRecordsAndArchiveKeys) {
  kvw::DataFileBuilder builder(PAGE);
  // ADAMS and DAVIS are in order, BAKER lacks his record and CLARKE his archive keys. DAVIS's
  // number has its top bit set, so a lookup treating numbers as signed would be found out.
  std::vector<Employee> staff{{"ADAMS", 7}, {"BAKER", 8}, {"CLARKE", 9}, {"DAVIS", 0x80000001u}};
  addEmployees(builder, staff);
  auto keys = codeKeys(staff);
  // BAKER's key names a slot that is not in its page.
  uint32_t missing = kvw::recordId(kv::recordPage(staff[1].record_id), 99);
  // keys[1] is BAKER's because the codes are listed in sorted order already. Slot 99 lies on the
  // page of his real record, which holds only a few, so the page is found but the slot is not.
  keys[1] = kvw::employeeCodeKey("BAKER", 8, missing);
  kvw::buildIndex(builder, kvw::employeeCodeShape(), keys);
  // Archive keys for ADAMS (7) and DAVIS; CLARKE (9) has none, and the key
  // of employee 10 after it does not count for him.
  kvw::buildIndex(builder, kvw::employeeIdShape(),
                  {kvw::employeeIdKey(7, 1, 0, 1, 0, "ADAMS", 0), kvw::employeeIdKey(7, 2, 0, 2, 0, "ADAMS", 0),
                   kvw::employeeIdKey(8, 0, 0, 1, 0, "BAKER", 0), kvw::employeeIdKey(10, 1, 0, 1, 0, "X", 0),
                   kvw::employeeIdKey(0x80000001u, 3, 0, 1, 0, "DAVIS", 0)});
  file = openBytes(builder.finish());

  EXPECT_EQ(kv::crossCheckEmployeeCode(*file, events(), "employee code"), 0);
  // Events come in key order, and findings do not change the result from 0. The key text is the
  // six-byte code with its padding, hence the space after BAKER. He has an archive key for number
  // 8, so he gives one event, not two.
  EXPECT_EQ(recorded, (std::vector<Event>{{kv::EV_CROSS_CHECK_START, "employee code", 1},
                                          {kv::EV_CROSS_NO_RECORD, "employee code", 1, missing, "BAKER "},
                                          {kv::EV_CROSS_NO_ARCHIVE, "employee code", 1, staff[2].record_id, "CLARKE"},
                                          {kv::EV_CROSS_CHECK_END, "employee code"}}));
}

TEST_F(IndexScanTest, WithoutTheEmployeeIdIndexTheArchiveTestIsLeftOut) {
  kvw::DataFileBuilder builder(PAGE);
  std::vector<Employee> staff{{"ADAMS", 7}, {"BAKER", 8}};
  addEmployees(builder, staff);
  kvw::buildIndex(builder, kvw::employeeCodeShape(), codeKeys(staff));
  file = openBytes(builder.finish());
  // No archive event for either employee: a missing index 2 is not taken to mean that everyone's
  // archive keys are missing.
  EXPECT_EQ(kv::crossCheckEmployeeCode(*file, events(), "employee code"), 0);
  EXPECT_EQ(recorded, (std::vector<Event>{{kv::EV_CROSS_CHECK_START, "employee code", 1},
                                          {kv::EV_CROSS_CHECK_END, "employee code"}}));

  // And without the "employee code" index there is nothing to check.
  recorded.clear();
  // The file has no employee ID index, so this check has no keys to walk. It answers -1 and sends
  // no error event, only the start and the end.
  EXPECT_EQ(kv::crossCheckEmployeeId(*file, events(), "employee ID"), -1);
  EXPECT_EQ(recorded, (std::vector<Event>{{kv::EV_CROSS_CHECK_START, "employee ID", 2},
                                          {kv::EV_CROSS_CHECK_END, "employee ID"}}));
}

TEST_F(IndexScanTest, EmployeeIdKeysNeedRecords) {
  kvw::DataFileBuilder builder(PAGE);
  builder.newRecordPage();
  uint32_t archive = builder.addRecord(0x0106, std::vector<uint8_t>(30, 1));
  // The page holds the single archive record added above, so slot 5 is not there. Two keys name
  // this id and each must give its own event.
  uint32_t missing = kvw::recordId(kv::recordPage(archive), 5);
  kvw::buildIndex(builder, kvw::employeeIdShape(),
                  {kvw::employeeIdKey(1234, 4, 0, 1, 0, "A", archive), kvw::employeeIdKey(1234, 5, 3, 12, 0, "A", missing),
                   kvw::employeeIdKey(0x80000000u, 65535, 1, 63, 1, "B", missing)});
  file = openBytes(builder.finish());
  EXPECT_EQ(kv::crossCheckEmployeeId(*file, events(), "employee ID"), 0);
  // The key text is number, colon, second value, then a letter with the fourth value, and the
  // fifth in brackets. The third value picks the letter: 3 gives W and 1 gives F, so 1234, 5, 3,
  // 12, 0 reads "1234:5 W12 (0)". The large values show that 2147483648 and 65535 are printed
  // unsigned.
  EXPECT_EQ(recorded, (std::vector<Event>{{kv::EV_CROSS_CHECK_START, "employee ID", 2},
                                          {kv::EV_CROSS_NO_RECORD, "employee ID", 2, missing, "1234:5 W12 (0)"},
                                          {kv::EV_CROSS_NO_RECORD, "employee ID", 2, missing, "2147483648:65535 F63 (1)"},
                                          {kv::EV_CROSS_CHECK_END, "employee ID"}}));
}

TEST_F(IndexScanTest, StopEndsTheCrossCheckAtOnce) {
  kvw::DataFileBuilder builder(PAGE);
  std::vector<std::vector<uint8_t>> keys;
  // All five keys name a record that is not there, so without a stop each would send an event.
  for (uint32_t i = 0; i < 5; ++i) keys.push_back(kvw::employeeIdKey(i, 1, 0, 1, 0, "A", kvw::recordId(1, 50)));
  kvw::buildIndex(builder, kvw::employeeIdShape(), keys);
  file = openBytes(builder.finish());
  stop_on = kv::EV_CROSS_NO_RECORD;
  EXPECT_EQ(kv::crossCheckEmployeeId(*file, events(), "employee ID"), kv::STOP_CODE);
  // The first key's event, the closing one after the stop, and the end.
  ASSERT_EQ(recorded.size(), 4u);
  EXPECT_EQ(recorded[1].key_text, "0:1 M1 (0)");
  EXPECT_EQ(recorded[2].code, kv::EV_CROSS_NO_RECORD);
  EXPECT_EQ(recorded[3].code, kv::EV_CROSS_CHECK_END);
}

TEST_F(IndexScanTest, WalkFailureIsReportedOnceWithTheLastKey) {
  // The leaf chain loops back to the first leaf.
  kvw::DataFileBuilder builder(PAGE);
  std::vector<Employee> staff{{"ADAMS", 7}, {"BAKER", 8}, {"CLARKE", 9}};
  addEmployees(builder, staff);
  kvw::IndexShape shape = kvw::employeeCodeShape();
  // Puts ADAMS and BAKER in the first leaf and CLARKE alone in the second, which makes CLARKE the
  // last key read before the chain turns back.
  shape.max_leaf_keys = 2;
  kvw::BuiltIndex index = kvw::buildIndex(builder, shape, codeKeys(staff));
  auto bytes = builder.finish();
  setNode32(bytes, PAGE, index.leaves[1], NODE_NEXT, index.leaves[0]);
  file = openBytes(bytes);
  EXPECT_EQ(kv::crossCheckEmployeeCode(*file, events(), "employee code"), 0);
  // CLARKE's record does exist; his key stands here because it was the last one read when the walk
  // failed. ADAMS and BAKER, to which the loop leads back, are not reported.
  EXPECT_EQ(recorded, (std::vector<Event>{{kv::EV_CROSS_CHECK_START, "employee code", 1},
                                          {kv::EV_CROSS_NO_RECORD, "employee code", 1, staff[2].record_id, "CLARKE"},
                                          {kv::EV_CROSS_CHECK_END, "employee code"}}));
}

// The lines the program's handler writes for these events (a redirected
// standard output keeps the progress line).
TEST_F(IndexScanTest, CrossCheckLinesAsPrinted) {
  scantest::Capture capture;
  // Hides the fixture's member of the same name, so that the events go to the run whose output is
  // captured.
  kv::RunState& run = capture.run;
  kvw::DataFileBuilder builder(PAGE);
  std::vector<Employee> staff{{"SMITHJ", 12}};
  addEmployees(builder, staff);
  // Slot 9 of the page with the one record just added. The number 12 has no archive key either,
  // only 13 has, so this one key must give two error lines.
  uint32_t missing = kvw::recordId(kv::recordPage(staff[0].record_id), 9);
  kvw::buildIndex(builder, kvw::employeeCodeShape(), {kvw::employeeCodeKey("SMITHJ", 12, missing)});
  kvw::buildIndex(builder, kvw::employeeIdShape(), {kvw::employeeIdKey(13, 1, 0, 1, 0, "OTHER", 0)});
  file = openBytes(builder.finish());
  kv::setEngineErrorHook(engine(), kv::engineErrorCallback, nullptr);
  EXPECT_EQ(kv::crossCheckEmployeeCode(*file, kv::checkEvents(run), "employee code"), 0);
  // Built at run time because the page number comes from the builder. It is printed as six hex
  // digits, and the 09 after the colon is the slot.
  char expected_missing[128];
  std::snprintf(expected_missing, sizeof expected_missing,
                "ERROR CHK0001: F employee code index - no record at %06X:09 for key SMITHJ.",
                kv::recordPage(staff[0].record_id));
  EXPECT_EQ(capture.lines(),
            (std::vector<std::string>{"    Cross check scan: employee code index", expected_missing,
                                      "ERROR CHK0002: F employee code index - no archive records for SMITHJ.",
                                      "    Cross check scan: employee code index checked, 2 errors found."}));
}

// ---------------------------------------------------------------------------
// As users meet it: kvcheck on a company's payroll year file.

// True when `wanted` occur in `lines` in this order (others may lie between).
bool inOrder(const std::vector<std::string>& lines, const std::vector<std::string>& wanted) {
  size_t next = 0;
  for (const auto& line : lines) {
    // Only the first line still wanted is compared, and each output line can meet one wanted line
    // at most. A line wanted twice must therefore occur twice, and an empty list is always met.
    if (next < wanted.size() && line == wanted[next]) ++next;
  }
  return next == wanted.size();
}

struct PayrollCase {
  // Also used as the test's name suffix, so it must be unique and hold only characters gtest
  // allows there, which rules out spaces.
  const char* name;
  std::vector<std::string> options;
  // Damage of the finished file, given the built indexes (code, ID, details).
  void (*damage)(std::vector<uint8_t>& file, const std::vector<kvw::BuiltIndex>& built);
  // When false, built has only two entries, so a damage function must not reach for built[2].
  bool pay_details_index;
  int status;
  // Error lines in this list count twice: they must come in this order, and they are part of the
  // full set of errors allowed.
  std::vector<std::string> lines;  // in this order, with %s for the file's path
  std::vector<std::string> other_errors = {};  // error lines of other checks
};

// Found by gtest through the argument's namespace; without it a failing case would be shown as raw
// bytes.
void PrintTo(const PayrollCase& c, std::ostream* os) { *os << c.name; }

// All rows share the same keys, which name slots that are not there. With -i alone this goes
// unreported, so "Sound" ends with status 0; adding -d brings the cross checks. In that row SMITHJ
// lacks both record and archive keys and TAYLOR only the record, as number 80 has an ID key: three
// errors. The two ID keys add two more. Slot 0x21 of page 2 prints as 000002:21.
const PayrollCase PAYROLL_CASES[] = {
    {"Sound", {"-i"}, nullptr, true, 0,
     {"    Index scan: employee code index checked, no errors found.",
      "    Index scan: employee ID index checked, no errors found.",
      "    Index scan: pay details index checked, no errors found."}},
    {"FaultyEmployeeIdIndex", {"-i"},
     [](auto& f, const auto& built) { setNode32(f, PAGE, built[1].leaves[1], NODE_PREVIOUS, 0); }, true, 1,
     {"    Index scan: employee code index checked, no errors found.", "    Index scan: employee ID index",
      "ERROR INDEX0001: %s error found in employee ID index.",
      "    Index scan: employee ID index checked, 1 error found.",
      "    Index scan: pay details index checked, no errors found."}},
    {"LoopingLeafChain", {"-i"},
     [](auto& f, const auto& built) { setNode32(f, PAGE, built[0].leaves[1], NODE_NEXT, built[0].leaves[0]); },
     true, 1,
     {"ERROR INDEX0001: %s error found in employee code index.",
      "    Index scan: employee code index checked, 1 error found."}},
    {"MissingPayDetailsIndex", {"-i"}, nullptr, false, 1,
     {"    Index scan: employee ID index checked, no errors found.",
      "ERROR INDEX0001: %s error found in pay details index.",
      "    Index scan: pay details index checked, 1 error found."}},
    {"CrossCheck", {"-i", "-d"}, nullptr, true, 1,
     {"    Index scan: pay details index checked, no errors found.", "    Cross check scan: employee code index",
      "ERROR CHK0001: %s employee code index - no record at 000002:21 for key SMITHJ.",
      "ERROR CHK0002: %s employee code index - no archive records for SMITHJ.",
      "ERROR CHK0001: %s employee code index - no record at 000002:22 for key TAYLOR.",
      "    Cross check scan: employee code index checked, 3 errors found.",
      "    Cross check scan: employee ID index",
      "ERROR CHK0001: %s employee ID index - no record at 000002:23 for key 80:1 W12 (0).",
      "ERROR CHK0001: %s employee ID index - no record at 000002:24 for key 81:1 W12 (0).",
      "    Cross check scan: employee ID index checked, 2 errors found."},
     {"ERROR CHK0098: %s  - no pay details record found."}},
};

class PayrollIndexRunTest : public ::testing::TestWithParam<PayrollCase> {};

TEST_P(PayrollIndexRunTest, Lines) {
  const PayrollCase& c = GetParam();
  ASSERT_TRUE(fileExists(KVCHECK_BINARY)) << "these cases run the built kvcheck: build it first";
  TempDir dir;
  // The company file and the payroll year file below are named for the same company number, 1.
  kvw::writeFile(dir.file(kvw::companyFileName(1)), kvw::companyFile(kvw::companyRecord("ACME LTD")));
  kvw::DataFileBuilder builder(PAGE);
  std::vector<kvw::BuiltIndex> built;
  // A record page, page 2, for the keys to name slots of (the index
  // headers go there too, in its first slots).
  ASSERT_EQ(builder.newRecordPage(), 2u);
  // Employee codes: two leaves; SMITHJ's key names a record that is not
  // there. Employee IDs: two leaves, none for SMITHJ's number 77.
  kvw::IndexShape codes = kvw::employeeCodeShape();
  // One key to a leaf gives two leaves for two keys, which the damage functions need, as they
  // change links of leaves[1].
  codes.max_leaf_keys = 1;
  kvw::IndexShape ids = kvw::employeeIdShape();
  ids.max_leaf_keys = 1;
  // The order of these pushes is what damage functions rely on: built[0] is the code index,
  // built[1] the ID index.
  built.push_back(kvw::buildIndex(builder, codes, {kvw::employeeCodeKey("SMITHJ", 77, kvw::recordId(2, 0x21)),
                                                   kvw::employeeCodeKey("TAYLOR", 80, kvw::recordId(2, 0x22))}));
  built.push_back(kvw::buildIndex(builder, ids, {kvw::employeeIdKey(80, 1, 3, 12, 0, "X", kvw::recordId(2, 0x23)),
                                                 kvw::employeeIdKey(81, 1, 3, 12, 0, "Y", kvw::recordId(2, 0x24))}));
  if (c.pay_details_index) built.push_back(kvw::buildIndex(builder, kvw::payDetailsShape(), {}));
  auto file = builder.finish();
  // Has to run on the finished bytes, since the leaf links it overwrites are only in place then.
  if (c.damage != nullptr) c.damage(file, built);
  std::string path = dir.file(kvw::payrollYearFileName(1, 110));
  kvw::writeFile(path, file);

  std::vector<std::string> args = c.options;
  args.push_back(dir.path());
  RunResult result = runKvcheck(args);
  EXPECT_EQ(result.status, c.status) << result.out;
  auto withPath = [&](const std::vector<std::string>& lines) {
    std::vector<std::string> out;
    for (const auto& line : lines) {
      char text[512];
      // The line serves as the format itself, so it may hold no percent sign but the one %s. Lines
      // without it are copied unchanged, as printf functions ignore surplus arguments. Text beyond
      // 511 characters would be cut off and then not match.
      std::snprintf(text, sizeof text, line.c_str(), path.c_str());
      out.push_back(text);
    }
    return out;
  };
  std::vector<std::string> wanted = withPath(c.lines);
  std::vector<std::string> lines = splitLines(result.out);
  EXPECT_TRUE(inOrder(lines, wanted)) << result.out;
  // No error lines besides those.
  std::vector<std::string> errors, expected_errors = withPath(c.other_errors);
  for (const auto& line : lines) {
    // rfind with position 0 can only match at the start, so this is a test for the prefix.
    if (line.rfind("ERROR ", 0) == 0) errors.push_back(line);
  }
  for (const auto& line : wanted) {
    if (line.rfind("ERROR ", 0) == 0) expected_errors.push_back(line);
  }
  // Sorted on both sides so that order does not matter but number does: an error printed twice, or
  // one not foreseen, fails the test. The order of the wanted lines was checked by inOrder above.
  std::sort(errors.begin(), errors.end());
  std::sort(expected_errors.begin(), expected_errors.end());
  EXPECT_EQ(errors, expected_errors);
}

INSTANTIATE_TEST_SUITE_P(Payroll, PayrollIndexRunTest, ::testing::ValuesIn(PAYROLL_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kvtest
