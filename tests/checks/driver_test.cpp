/*
 * Feeds a check driver discovery events one at a time and compares the captured output, the run's
 * counters and the collected results with exact expectations. The fixture writes five small data
 * files into a temporary directory; start() then begins the run, resets the driver and registers
 * the lock callback, the test picks its files in spec, and send() hands selection and event to the
 * driver's callback. All these steps share one run, so start() has to come before the first event
 * and the counters have to be read before the next start(). The last test leaves events out and
 * adds results to a driver directly.
 */
#include "checks/driver.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/naming.h"
#include "platform/platform.h"
#include "tests/common/test_engine.h"
#include "tests/checks/scan_capture.h"
#include "tools/writer/records_writer.h"
#include "tools/writer/writer.h"

namespace {

using Lines = std::vector<std::string>;

// As the program's callback: the context is the run.
int onLockBusy(void* context, const char*, const char*) {
  // The cast holds only because start() registers the address of run as the context. Registering
  // anything else would make this write land in an unrelated object.
  static_cast<kv::RunState*>(context)->lock_failed = 1;
  return -1;
}

// The driver fed with discovery events by hand, on a directory of data
// files made by the writer, with standard output captured.
class DriverTest : public ::testing::Test {
 protected:
  // The files are written anew for each test, so a test may overwrite one, as the signature test
  // does with kvconfig.dat. Only companies 1 and 2 get a company file, which leaves company 3 free
  // for the case of a file that cannot be opened.
  void SetUp() override {
    dir = tmp.path();
    kvw::writeFile(tmp.file("kvsystem.dat"), kvw::systemFile(kvw::systemRecord(kvw::SystemLayout::E)));
    kvw::writeFile(tmp.file("kvconfig.dat"), kvw::configFile(kvw::configRecord()));
    kvw::writeFile(tmp.file("kvbanks.dat"), kvw::bankFile({kvw::bankRecord("123456", "Bank", "Branch")}));
    kvw::writeFile(tmp.file("kc001cpy.dat"), kvw::companyFile(kvw::companyRecord("Acme Payroll Ltd")));
    kvw::writeFile(tmp.file("kc002cpy.dat"), kvw::companyFile(kvw::companyRecord("Second Company")));
  }
  // The engine's callback holds the address of run, which dies with the fixture, so it is taken
  // off here before that address goes stale.
  void TearDown() override {
    driver.reset();
    driver.clearResults();
    kv::setLockBusyCallback(kvtest::testEngine(), nullptr);
  }
  // Starts a run: state, options and the capture.
  void start(uint32_t listing_level, bool all_checks = true) {
    // The new capture is built before the assignment destroys the old one. A test that starts
    // several runs therefore resets capture at the end of each pass, or two captures would
    // overlap.
    capture = std::make_unique<scantest::Capture>(run, listing_level);
    driver.reset();
    driver.clearResults();
    kv::setLockBusyCallback(kvtest::testEngine(), onLockBusy, &run);
    // Tests that need one check by itself pass false and set that option after start() returns.
    if (all_checks) {
      auto& o = run.options;
      o.check_signature = o.check_pages = o.check_records = o.check_data = o.check_indexes = true;
    }
  }
  int send(uint32_t code, uint32_t kind = 0, uint32_t company = 0, uint32_t number = 0) {
    kv::DiscoveryEvent event;
    // The event keeps only a pointer to the characters, so the string needs a name that lives
    // until the callback has returned. The path ends in a separator, while the expected headings
    // show the directory without it.
    const std::string dir_path = dir + kv::pathSeparator();
    event.code = code;
    event.dir_path = dir_path.c_str();
    event.kind = kind;
    event.company = company;
    event.number = number;
    // The selection is handed over before every event because tests go on changing spec after
    // start().
    driver.setSearch(spec);
    return kv::CheckDriver::onDiscoveryEvent(code, event, &driver);
  }
  std::string lockFile(uint32_t company) const {
    return kv::lockFileName(kv::buildFilePath(kv::KIND_COMPANY, company, 0, kv::EXT_DAT, dir).c_str());
  }

  // The run the driver checks for; each start begins it afresh.
  kv::RunState run;
  kvtest::TempDir tmp;
  std::string dir;
  kv::SearchSpec spec;
  // The queue and the driver are both built on run, and the driver on the queue, so the order of
  // declaration matters: run has to be built first and destroyed last.
  kv::CheckQueue queue{run, kvtest::testEngine()};
  kv::CheckDriver driver{run, queue};
  std::unique_ptr<scantest::Capture> capture;
};

TEST_F(DriverTest, CompanyHeadingByListingLevel) {
  struct Case {
    uint32_t level;
    Lines lines;
  };
  // The name as stored: 35 characters, blank-padded.
  const std::string name = "Acme Payroll Ltd                   ";
  const Case cases[] = {
      {2, {dir, "  Checking company 1: " + name, ""}},
      {3, {dir, "", "Company 1: " + name, ""}},
      {4, {dir, "", "Company 1: " + name, ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level);
    start(c.level);
    // The selection is not cleared between passes, so company 1 is added again each time, and the
    // output must still hold a single heading for it.
    spec.addCompany(1);
    EXPECT_EQ(send(kv::DISC_DIR_BEGIN), 0);
    EXPECT_EQ(send(kv::DISC_COMPANY_BEGIN, 0, 1), 0);
    // The company is open and locked for the span of its group.
    EXPECT_TRUE(kvtest::fileExists(lockFile(1)));
    EXPECT_EQ(send(kv::DISC_COMPANY_END, 0, 1), 0);
    EXPECT_FALSE(kvtest::fileExists(lockFile(1)));
    EXPECT_EQ(send(kv::DISC_DIR_END), 0);
    EXPECT_EQ(capture->lines(), c.lines);
    // The company is counted when its group begins; no file event was sent, so no file counts as
    // checked.
    EXPECT_EQ(run.company_files, 1u);
    EXPECT_EQ(run.files_checked, 0u);
    capture.reset();
  }
}

TEST_F(DriverTest, CompanyWithoutCompanyFileOrLock) {
  start(2);
  spec.addCompany(3);
  spec.addCompany(1);
  send(kv::DISC_DIR_BEGIN);
  send(kv::DISC_COMPANY_BEGIN, 0, 3);  // payroll years only: no company file
  send(kv::DISC_COMPANY_END, 0, 3);

  // Another holder has company 1's lock.
  const std::string lock = lockFile(1);
  {
    // The holder's scope ends after both events, so the lock is held when the driver asks for it
    // and is given up before the test ends.
    kvtest::LockHolder other(lock);
    ASSERT_TRUE(other.held());
    send(kv::DISC_COMPANY_BEGIN, 0, 1);
    send(kv::DISC_COMPANY_END, 0, 1);
  }

  // At level 2 the text up to the colon is the usual heading; the reason for the failure takes the
  // place of the company name.
  const Lines expected = {dir, "  Checking company 3: cannot open company file.",
                          "  Checking company 1: unable to lock company file."};
  EXPECT_EQ(capture->lines(), expected);
  // Both companies count although neither could be opened and locked.
  EXPECT_EQ(run.company_files, 2u);
}

TEST_F(DriverTest, UnselectedCompanyPrintsNothingAndOpensNothing) {
  start(3);
  spec.addCompany(2);
  send(kv::DISC_DIR_BEGIN);
  send(kv::DISC_COMPANY_BEGIN, 0, 1);
  EXPECT_FALSE(kvtest::fileExists(lockFile(1)));
  send(kv::DISC_FILE, kv::KIND_COMPANY, 1);
  send(kv::DISC_COMPANY_END, 0, 1);
  // The directory name is missing too: the start of a directory prints nothing until something
  // selected needs the heading.
  EXPECT_EQ(capture->lines(), Lines{""});  // the company end's "\n" only
  EXPECT_EQ(run.company_files, 0u);
  EXPECT_EQ(run.files_checked, 0u);
  EXPECT_TRUE(driver.results().empty());
}

TEST_F(DriverTest, FilesAreTakenBySelection) {
  struct Case {
    const char* what;
    bool config, system, bank;
    uint32_t company;
    // The kinds expected in the results, in the order their events are sent: 2, 1 and 7 first,
    // then 3 once for each selected company.
    std::vector<uint32_t> kinds_checked;
  };
  const Case cases[] = {
      {"everything", true, true, true, 0, {2, 1, 7, 3, 3}},
      {"config only", true, false, false, 0, {1}},
      {"company 2 only", false, false, false, 2, {3}},
      {"bank and company 1", false, false, true, 1, {7, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    start(4, false);
    run.options.check_signature = true;
    // Selections only add up, so each case needs a fresh one. Otherwise "config only" would still
    // hold the 999 companies of the first case.
    spec = kv::SearchSpec{};
    spec.want_config = c.config;
    spec.want_system = c.system;
    spec.want_bank = c.bank;
    if (c.company != 0) spec.addCompany(c.company);
    if (c.config && c.system && c.bank)
      for (uint32_t n = 1; n <= 999; ++n) spec.addCompany(n);

    send(kv::DISC_DIR_BEGIN);
    // A file that is not selected is also answered with 0, so the answer does not tell whether a
    // file was checked; the results and counters below do.
    for (uint32_t kind : {2u, 1u, 7u}) EXPECT_EQ(send(kv::DISC_FILE, kind), 0);
    for (uint32_t company : {1u, 2u}) {
      send(kv::DISC_COMPANY_BEGIN, 0, company);
      EXPECT_EQ(send(kv::DISC_FILE, kv::KIND_COMPANY, company), 0);
      send(kv::DISC_COMPANY_END, 0, company);
    }
    EXPECT_EQ(send(kv::DISC_FILE, kv::KIND_REPORT, 0, 1), 0);  // never checked
    send(kv::DISC_DIR_END);

    std::vector<uint32_t> kinds;
    // Every event names the same directory, so its files have to share one result.
    ASSERT_LE(driver.results().size(), 1u);
    if (!driver.results().empty()) {
      EXPECT_EQ(driver.results().front().path, dir);
      for (const auto& entry : driver.results().front().entries) {
        kinds.push_back(entry.kind);
        EXPECT_EQ(entry.errors, 0u);
      }
    }
    EXPECT_EQ(kinds, c.kinds_checked);
    EXPECT_EQ(run.files_checked, c.kinds_checked.size());
    EXPECT_EQ(run.config_files, c.config ? 1u : 0u);
    EXPECT_EQ(run.system_files, c.system ? 1u : 0u);
    EXPECT_EQ(run.bank_files, c.bank ? 1u : 0u);
    capture.reset();
  }
}

TEST_F(DriverTest, CheckedFileAnnouncedScannedAndClosed) {
  start(4, false);
  run.options.check_signature = true;
  spec.want_config = true;
  // The signature at offset 0x201 of the configuration file.
  std::vector<uint8_t> bytes = kvw::configFile(kvw::configRecord());
  // Six pairs of 0C 00 fill offsets 0x201 to 0x20C, the 12 bytes that the error line reports from
  // 0201h.
  for (size_t i = 0; i < 6; ++i) {
    bytes.at(0x201 + 2 * i) = 0x0C;
    bytes.at(0x202 + 2 * i) = 0x00;
  }
  kvw::writeFile(tmp.file("kvconfig.dat"), bytes);

  send(kv::DISC_DIR_BEGIN);
  send(kv::DISC_KIND_BEGIN, kv::KIND_CONFIG);
  send(kv::DISC_FILE, kv::KIND_CONFIG);
  send(kv::DISC_KIND_END, kv::KIND_CONFIG);
  send(kv::DISC_DIR_END);
  const std::string path = tmp.file("kvconfig.dat");
  EXPECT_EQ(run.current_file_label, path);
  const Lines lines = capture->lines();
  // The last lines are found by counting back from the end, so the length is checked before size()
  // - 2 can wrap around.
  ASSERT_GE(lines.size(), 6u);
  EXPECT_EQ(lines[0], dir);
  EXPECT_EQ(lines[1], "");
  EXPECT_EQ(lines[2], "  Checking configuration file: kvconfig.dat");
  EXPECT_EQ(lines[3], "    File scan: " + path);
  EXPECT_EQ(lines[4], "ERROR FILE0001: " + path + " error sequence found at 0201h, 12 bytes.");
  EXPECT_EQ(lines[lines.size() - 2], "    1 error found.");
  EXPECT_EQ(lines.back(), "");
  ASSERT_EQ(driver.results().size(), 1u);
  ASSERT_EQ(driver.results().front().entries.size(), 1u);
  EXPECT_EQ(driver.results().front().entries.front().errors, 1u);
  EXPECT_EQ(run.total_errors, 1u);
}

TEST_F(DriverTest, IndexCheckAloneCountsButDoesNotOpenTheseFiles) {
  start(4, false);
  run.options.check_indexes = true;
  spec.want_config = spec.want_system = true;
  spec.addCompany(1);
  send(kv::DISC_DIR_BEGIN);
  send(kv::DISC_FILE, kv::KIND_CONFIG);
  send(kv::DISC_FILE, kv::KIND_SYSTEM);
  send(kv::DISC_COMPANY_BEGIN, 0, 1);
  send(kv::DISC_FILE, kv::KIND_COMPANY, 1);
  send(kv::DISC_COMPANY_END, 0, 1);
  // Three files count as checked, yet none leaves a result entry, because the index check has
  // nothing to open in these kinds.
  EXPECT_EQ(run.files_checked, 3u);
  EXPECT_EQ(run.config_files, 1u);
  EXPECT_EQ(run.system_files, 1u);
  EXPECT_TRUE(driver.results().empty());
  // At level 4 the company heading reads "Company 1: ...", so "Checking" could come only from the
  // announcement of a file.
  for (const auto& line : capture->lines()) EXPECT_EQ(line.find("Checking"), std::string::npos) << line;
}

TEST_F(DriverTest, HeadingOncePerDirectoryWithoutTrailingSlash) {
  start(2, false);
  run.options.check_signature = true;
  spec.want_config = spec.want_system = true;
  send(kv::DISC_DIR_BEGIN);
  send(kv::DISC_FILE, kv::KIND_SYSTEM);
  send(kv::DISC_FILE, kv::KIND_CONFIG);
  send(kv::DISC_DIR_END);
  const Lines expected = {dir, "  Checking system file: kvsystem.dat", "  Checking configuration file: kvconfig.dat",
                          ""};
  EXPECT_EQ(capture->lines(), expected);
}

TEST_F(DriverTest, StopIsAnsweredAtOnceAndTheCompanyLockGivenBack) {
  start(4);
  spec.addCompany(1);
  spec.want_config = true;
  send(kv::DISC_DIR_BEGIN);
  send(kv::DISC_COMPANY_BEGIN, 0, 1);
  ASSERT_TRUE(kvtest::fileExists(lockFile(1)));
  // The company heading is already printed, so silence after the stop means unchanged text and not
  // empty text.
  const std::string before = capture->text();
  run.stop_requested = 1;
  EXPECT_EQ(send(kv::DISC_FILE, kv::KIND_COMPANY, 1), kv::STOP_CODE);
  EXPECT_EQ(send(kv::DISC_COMPANY_END, 0, 1), kv::STOP_CODE);
  EXPECT_EQ(send(kv::DISC_WALK), kv::STOP_CODE);
  EXPECT_EQ(kv::checkDataFile(driver, kv::KIND_CONFIG, 0, dir), kv::STOP_CODE);
  // The lock must be gone once all four calls have been answered, even though each got only the
  // stop code.
  EXPECT_FALSE(kvtest::fileExists(lockFile(1)));
  EXPECT_EQ(capture->text(), before);
  EXPECT_EQ(run.files_checked, 0u);
}

TEST(CheckResults, DirectoriesInOrderOfFirstUseComparedExactly) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows names ignore letter case: the two spellings are one directory there";
#endif
  kv::RunState run;
  kv::CheckQueue queue{run, kvtest::testEngine()};
  kv::CheckDriver driver(run, queue);
  // The arguments are kind, company, number, directory and errors. The third call goes back to the
  // first directory, so "/pay/A" ends with two entries and "/pay/a" with one.
  driver.addCheckResult(1, 0, 0, "/pay/A", 0);
  driver.addCheckResult(3, 5, 0, "/pay/a", 2);
  driver.addCheckResult(4, 5, 110, "/pay/A", 1);
  ASSERT_EQ(driver.results().size(), 2u);
  const auto& first = driver.results().front();
  EXPECT_EQ(first.path, "/pay/A");
  ASSERT_EQ(first.entries.size(), 2u);
  EXPECT_EQ(first.entries.back().kind, 4u);
  EXPECT_EQ(first.entries.back().company, 5u);
  EXPECT_EQ(first.entries.back().number, 110u);
  EXPECT_EQ(first.entries.back().errors, 1u);
  EXPECT_EQ(driver.results().back().path, "/pay/a");
}

}  // namespace
