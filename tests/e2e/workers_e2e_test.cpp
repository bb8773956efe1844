// kvcheck checks files side by side in workers: on writer-made bureaus,
// clean and damaged, every option set must give the run of checking the
// files one after another (KVCHECK_WORKERS=1): the same standard output,
// standard error, error file and exit status, whether the workers are
// copies of the run or kvcheck started afresh (as on Windows), which knows
// only what the run sends it and sends back only bytes.
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/common/testutil.h"

namespace {

struct CheckRun {
  kvtest::RunResult result;
  std::string error_file;
};

class WorkersE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    data_ = std::make_unique<kvtest::TempDir>();
    ASSERT_EQ(kvtest::runKvwrite({"sample", data_->file("sample")}).status, 0);
    // Damage of every layer: a page, a record's expansion, an employee
    // field, a missing payroll details record, a signature, a slot, page 1.
    for (const char* damage : {"none", "page1", "crc", "employee-field", "no-pydets", "signature", "zero-slot"}) {
      const auto made = kvtest::runKvwrite({"bureau", data_->file(std::string("b-") + damage), "--companies", "2",
                                            "--years", "99,101,110,112", "--employees", "12", "--archives", "3",
                                            "--damage", damage});
      ASSERT_EQ(made.status, 0) << damage << ": " << made.err;
    }
  }
  static void TearDownTestSuite() { data_.reset(); }

  // kvcheck with `options` on every directory, with `workers` workers.
  CheckRun check(const std::string& workers, std::vector<std::string> options, const std::string& start = "") {
    kvtest::ScopedEnvironment env("KVCHECK_WORKERS", workers);
    kvtest::ScopedEnvironment start_env("KVCHECK_WORKER_START", start);
    kvtest::TempDir cwd;
    const std::string errors = cwd.file("errors.txt");
    for (std::string& option : options) {
      if (option == "-eFILE") option = "-e" + errors;
    }
    for (const char* dir : {"sample", "b-none", "b-page1", "b-crc", "b-employee-field", "b-no-pydets",
                            "b-signature", "b-zero-slot"})
      options.push_back(data_->file(dir));
    CheckRun run;
    run.result = kvtest::runKvcheck(options, cwd.path());
    if (kvtest::fileExists(errors)) run.error_file = kvtest::readFileText(errors);
    return run;
  }

  static std::unique_ptr<kvtest::TempDir> data_;
};

std::unique_ptr<kvtest::TempDir> WorkersE2E::data_;

TEST_F(WorkersE2E, SameRunWhateverTheNumberOfWorkers) {
  const std::vector<std::vector<std::string>> option_sets = {
      {"-x", "-l5", "-v0"},
      {"-x", "-l3", "-v0", "-s2", "-b", "-g"},
      // Without the signature scan an error met before a file's first scan
      // carries the category the check before it left.
      {"-i", "-d", "-l4", "-v0"},
      {"-p", "-r", "-l5", "-v0", "-s1"},
      {"-x", "-l1", "-v5"},
      {"-x", "-l2", "-eFILE"},
  };
  for (const auto& options : option_sets) {
    std::string shown;
    for (const auto& option : options) shown += option + " ";
    SCOPED_TRACE(shown);
    const CheckRun straight = check("1", options);
    ASSERT_EQ(straight.result.status, 1) << straight.result.out;
    const struct {
      const char* workers;
      const char* start;  // "fresh": started afresh
    } ways[] = {{"2", ""}, {"5", ""}, {"3", "fresh"}};
    for (const auto& way : ways) {
      SCOPED_TRACE(std::string("workers ") + way.workers + " " + way.start);
      const CheckRun side_by_side = check(way.workers, options, way.start);
      EXPECT_EQ(side_by_side.result.status, straight.result.status);
      EXPECT_EQ(side_by_side.result.out, straight.result.out);
      EXPECT_EQ(side_by_side.result.err, straight.result.err);
      EXPECT_EQ(side_by_side.error_file, straight.error_file);
    }
  }
}

// A check that asks the run for a value an earlier file left (the file
// employee size, the records' tax year) takes only that value: the error
// category its own scan set stays, and so does what it leaves for the next
// file. Each directory is one that once came out differently with workers;
// the line shows the category one process gives.
TEST(WorkersCarriedState, AnswerSetsOnlyWhatWasAsked) {
  struct Case {
    const char* what;
    std::vector<std::vector<std::string>> files;  // kvwrite file arguments, the path last
    std::vector<std::string> options;
    const char* expected_line;
  };
  const std::vector<Case> cases = {
      {"default employee record in the configuration file",
       {{"config", "kvconfig.dat", "--extra", "default-employee"}, {"company", "kc001cpy.dat"}},
       {"-x"},
       "ERROR DATA1004: "},
      {"clean payroll year file, then an employee record in a company file",
       {{"company", "kc001cpy.dat"},
        {"payroll", "kc001y11.dat", "--tax-year", "111"},
        {"company", "kc002cpy.dat", "--extra", "employee-pension"}},
       {"-x"},
       "ERROR DATA0054: "},
      {"as before, all scans named, and an unreadable company file after it",
       {{"company", "kc001cpy.dat"},
        {"payroll", "kc001y11.dat", "--tax-year", "111"},
        {"company", "kc002cpy.dat", "--extra", "employee"},
        {"company", "kc003cpy.dat", "--extra", "employee-pension"},
        {"company", "kc004cpy.dat", "--damage", "magic"}},
       {"-pird"},
       "ERROR DATA1001: "},
      {"payroll year file that is no data file, without the signature scan",
       {{"payroll", "kc001y11.dat", "--tax-year", "111", "--damage", "magic"},
        {"company", "kc002cpy.dat", "--extra", "employee-pension"}},
       {"-d"},
       "ERROR DATA0054: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    kvtest::TempDir data;
    for (std::vector<std::string> args : c.files) {
      args[1] = data.file(args[1]);
      args.insert(args.begin(), "file");
      const auto made = kvtest::runKvwrite(args);
      ASSERT_EQ(made.status, 0) << made.err;
    }
    std::vector<std::string> options = c.options;
    options.push_back(data.path());
    kvtest::RunResult straight;
    {
      kvtest::ScopedEnvironment env("KVCHECK_WORKERS", "1");
      straight = kvtest::runKvcheck(options);
    }
    EXPECT_NE(straight.out.find(c.expected_line), std::string::npos) << straight.out;
    for (const char* workers : {"2", "4"}) {
      SCOPED_TRACE(std::string("workers ") + workers);
      kvtest::ScopedEnvironment env("KVCHECK_WORKERS", workers);
      const kvtest::RunResult side_by_side = kvtest::runKvcheck(options);
      EXPECT_EQ(side_by_side.status, straight.status);
      EXPECT_EQ(side_by_side.out, straight.out);
      EXPECT_EQ(side_by_side.err, straight.err);
    }
  }
}

// A worker count that is not digits making 1 to 64 is a fatal error that
// names it, before anything is checked; a valid one checks.
TEST(WorkersSetting, InvalidValueIsAFatalError) {
  kvtest::TempDir data;
  ASSERT_EQ(kvtest::runKvwrite({"file", "company", data.file("kc001cpy.dat")}).status, 0);
  for (const char* bad : {"0", "65", "abc", "", " 2", "2x", "-1", "+3", "99999999999"}) {
    SCOPED_TRACE(std::string("`") + bad + "'");
    kvtest::ScopedEnvironment env("KVCHECK_WORKERS", bad);
    const kvtest::RunResult result = kvtest::runKvcheck({"-x", data.path()});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(kvtest::withLineFeeds(result.err), std::string("duvirav: invalid KVCHECK_WORKERS value `") + bad + "'.\n");
    EXPECT_EQ(result.out.find("Checking"), std::string::npos) << result.out;
  }
  for (const char* good : {"1", "64", "03"}) {
    SCOPED_TRACE(good);
    kvtest::ScopedEnvironment env("KVCHECK_WORKERS", good);
    const kvtest::RunResult result = kvtest::runKvcheck({"-x", data.path()});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err.find("duvirav:"), std::string::npos) << result.err;
  }
}

}  // namespace
