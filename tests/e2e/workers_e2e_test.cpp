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

// Sets an environment variable for the programs a test runs, and puts it
// back afterwards.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old, had_ = true;
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (had_) {
      setenv(name_, old_.c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::string old_;
  bool had_ = false;
};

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
    ScopedEnv env("KVCHECK_WORKERS", workers);
    ScopedEnv start_env("KVCHECK_WORKER_START", start);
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

}  // namespace
