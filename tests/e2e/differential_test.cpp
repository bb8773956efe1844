// Checking side by side against checking one file after another, on many
// small writer-made directories that mix every kind of file (employee and
// default employee records outside payroll year files, payroll year files
// before the next company's file, payroll year files without their company
// file, damaged and clean) under many option sets and search arguments:
// with KVCHECK_WORKERS=1, 2 and 5, standard output, standard error, every
// file the run leaves in its current directory (the error file) and the
// exit status must be the same byte for byte, places that could not be
// searched among them. Every other option set also asks for the run's
// report, which must be the same but for its times.
//
// Each option set is a test of its own, so that they run side by side. A
// sanitizer build (KV_SANITIZED) checks fewer search arguments per option
// set.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/common/testutil.h"

namespace {

namespace fs = std::filesystem;

// kvwrite file arguments after the kind and path.
using Extra = std::vector<std::string>;

// A file of a directory: kvwrite file KIND NAME ARGS...
struct FileSpec {
  std::string kind, name;
  Extra args;
};

std::string companyName(unsigned company) {
  char name[32];
  std::snprintf(name, sizeof name, "kc%03ucpy.dat", company);
  return name;
}

std::string payrollName(unsigned company, unsigned year) {
  char name[32];
  std::snprintf(name, sizeof name, "kc%03uy%02u.dat", company, year % 100);
  return name;
}

constexpr size_t DIRECTORIES = 10;

// The first directory holds the cases that once came out differently with
// workers; the others are drawn from the variants with a fixed seed.
std::vector<std::vector<FileSpec>> directoryRecipes() {
  std::vector<std::vector<FileSpec>> dirs;
  dirs.push_back({
      {"config", "kvconfig.dat", {"--extra", "default-employee"}},
      {"company", companyName(1), {}},
      {"payroll", payrollName(1, 111), {"--tax-year", "111", "--employees", "2"}},
      {"payroll", payrollName(1, 112), {"--tax-year", "112", "--employees", "2", "--damage", "magic"}},
      {"company", companyName(2), {"--extra", "employee-pension"}},
      {"payroll", payrollName(3, 110), {"--tax-year", "110", "--employees", "2", "--damage", "magic"}},
      {"company", companyName(4), {"--extra", "employee,employee-pension"}},
      {"company", companyName(5), {"--damage", "magic"}},
      // Keys and long records that disagree with what they name, and the
      // sound shapes the key check passes.
      {"payroll", payrollName(2, 111),
       {"--tax-year", "111", "--employees", "3", "--damage", "id-key-other", "--shapes", "yes"}},
      {"payroll", payrollName(4, 110), {"--tax-year", "110", "--shapes", "yes"}},
      {"company", companyName(6), {"--damage", "piece-size"}},
      {"payroll", payrollName(6, 111), {"--tax-year", "111", "--damage", "keys-swapped"}},
  });

  const std::vector<Extra> configs = {{},
                                      {"--extra", "default-employee"},
                                      {"--extra", "employee-pension"},
                                      {"--damage", "field"},
                                      {"--damage", "signature"},
                                      {"--damage", "page1"}};
  const std::vector<Extra> systems = {{}, {"--extra", "employee"}, {"--damage", "field"}};
  const std::vector<Extra> banks = {{"--banks", "6"},
                                    {"--banks", "6", "--extra", "employee-pension"},
                                    {"--banks", "30", "--damage", "zero-slot"}};
  const std::vector<Extra> companies = {{},
                                        {"--extra", "employee"},
                                        {"--extra", "employee-pension"},
                                        {"--extra", "default-employee"},
                                        {"--extra", "default-employee,employee-pension"},
                                        {"--damage", "magic"},
                                        {"--damage", "signature"},
                                        {"--damage", "field"},
                                        {"--damage", "page1"}};
  const std::vector<std::string> payroll_damage = {"none", "none", "crc",     "employee-field", "no-pydets",
                                                   "magic", "no-default", "diff-past-end", "page1"};
  const unsigned years[] = {99, 101, 110, 111, 112};

  std::mt19937 rng(4711);
  for (size_t d = 1; d < DIRECTORIES; ++d) {
    std::vector<FileSpec> files;
    // Each of the three files about one time in three is missing.
    if (rng() % 3 != 0) files.push_back({"config", "kvconfig.dat", configs[rng() % configs.size()]});
    if (rng() % 3 != 0) files.push_back({"system", "kvsystem.dat", systems[rng() % systems.size()]});
    if (rng() % 3 != 0) files.push_back({"bank", "kvbanks.dat", banks[rng() % banks.size()]});
    const unsigned first = 1 + unsigned(rng() % 3), count = 1 + unsigned(rng() % 3);
    for (unsigned company = first; company < first + count; ++company) {
      // Payroll year files without their company file, about one time in six.
      if (rng() % 6 != 0) files.push_back({"company", companyName(company), companies[rng() % companies.size()]});
      const unsigned year_count = unsigned(rng() % 3);
      const unsigned first_year = unsigned(rng() % 5);
      for (unsigned y = 0; y < year_count && first_year + y < 5; ++y) {
        const unsigned year = years[first_year + y];
        files.push_back({"payroll", payrollName(company, year),
                         {"--tax-year", std::to_string(year), "--employees", std::to_string(1 + rng() % 3),
                          "--archives", std::to_string(rng() % 3), "--damage",
                          payroll_damage[rng() % payroll_damage.size()]}});
      }
    }
    dirs.push_back(files);
  }
  return dirs;
}

struct Outcome {
  kvtest::RunResult result;
  std::map<std::string, std::string> left_in_cwd;  // file name: contents
  std::string report;  // the run's report without its times, where asked for
};

// The report's file name, in the run's current directory.
constexpr const char* REPORT_NAME = "report.json";

const std::vector<std::vector<std::string>> OPTION_SETS = {
    {"-x"},         {"-pird"},     {"-d"},         {"-i", "-d"},     {"-l0"},
    {"-l1"},        {"-l2"},       {"-l3"},        {"-l4", "-d"},    {"-l5"},
    {"-s1"},        {"-s2", "-d"}, {"-s2", "-b"},  {"-s1", "-g", "-p"}, {"-e", "-r"},
    {"-eFILE", "-l5", "-s2", "-b", "-g"},
    {"-xk"},        {"-dk", "-l5"},
};

class Differential : public ::testing::TestWithParam<size_t> {
 protected:
  static void SetUpTestSuite() {
    root_ = std::make_unique<kvtest::TempDir>();
    const auto recipes = directoryRecipes();
    for (size_t d = 0; d < recipes.size(); ++d) {
      const std::string dir = dirPath(d);
      fs::create_directories(dir);
      for (const FileSpec& file : recipes[d]) {
        std::vector<std::string> args = {"file", file.kind, dir + "/" + file.name};
        args.insert(args.end(), file.args.begin(), file.args.end());
        const auto made = kvtest::runKvwrite(args);
        ASSERT_EQ(made.status, 0) << file.name << ": " << made.err;
      }
    }
    // Places the tree walk cannot search: a directory too long to enter,
    // and one whose path leaves no room for its data file's name.
    const size_t room = 250 - root_->path().size() - 2;
    const std::string too_long = root_->file(std::string(200, 'y')) + "/" + std::string(room - 200 + 10, 'z');
    const std::string no_room = root_->file(std::string(room - 11, 'w'));
    for (const std::string& dir : {too_long, no_room}) {
      fs::create_directories(dir);
      const auto made = kvtest::runKvwrite({"file", "bank", dir + "/kvbanks.dat"});
      ASSERT_EQ(made.status, 0) << made.err;
    }
  }
  static void TearDownTestSuite() { root_.reset(); }

  static std::string dirPath(size_t d) { return root_->file("d" + std::to_string(d)); }

  // The search arguments of the runs of the option set `n`: selections in
  // two directories, a file name with selections after it, the tree holding
  // every directory; outside the sanitizers also two directories alone
  // (each option set its own two, so that every directory is checked alone
  // under several option sets) and all of them as several paths.
  static std::vector<std::vector<std::string>> searches([[maybe_unused]] size_t n) {
    std::vector<std::vector<std::string>> all = {
        {dirPath(0), "1-2", "config", root_->file("absent"), dirPath(1), "2-", "bank", "system"},
        {dirPath(0) + "/" + companyName(2), dirPath(3), "1", dirPath(0) + "/" + payrollName(1, 111)},
        {root_->path() + "/*"},
    };
#ifndef KV_SANITIZED
    all.push_back({dirPath(2 * n % DIRECTORIES)});
    all.push_back({dirPath((2 * n + 1) % DIRECTORIES)});
    std::vector<std::string> every;
    for (size_t d = 0; d < DIRECTORIES; ++d) every.push_back(dirPath(d));
    all.push_back(every);
#endif
    return all;
  }

  static Outcome check(const char* workers, std::vector<std::string> args) {
    kvtest::ScopedEnvironment env("KVCHECK_WORKERS", workers);
    kvtest::TempDir cwd;
    for (std::string& arg : args) {
      if (arg == "-eFILE") arg = "-e" + cwd.file("errors.txt");
    }
    Outcome outcome;
    outcome.result = kvtest::runKvcheck(args, cwd.path());
    for (const auto& entry : fs::directory_iterator(cwd.path()))
      outcome.left_in_cwd[entry.path().filename().string()] = kvtest::readFileText(entry.path().string());
    if (auto report = outcome.left_in_cwd.find(REPORT_NAME); report != outcome.left_in_cwd.end()) {
      nlohmann::json parsed = nlohmann::json::parse(report->second, nullptr, false);
      if (parsed.is_object()) {
        parsed.erase("started");
        parsed.erase("ended");
      }
      // The run's own current directory (in an error file's name) aside.
      outcome.report = parsed.dump(1);
      for (size_t at; (at = outcome.report.find(cwd.path())) != std::string::npos;)
        outcome.report.replace(at, cwd.path().size(), "<cwd>");
      outcome.left_in_cwd.erase(report);
    }
    return outcome;
  }

  static std::unique_ptr<kvtest::TempDir> root_;
};

std::unique_ptr<kvtest::TempDir> Differential::root_;

TEST_P(Differential, WorkersGiveTheRunOfOneProcess) {
  for (const auto& search : searches(GetParam())) {
    std::vector<std::string> args = OPTION_SETS[GetParam()];
    if (GetParam() % 2 == 0) args.insert(args.begin(), std::string("-j") + REPORT_NAME);
    args.insert(args.end(), search.begin(), search.end());
    std::string shown;
    for (const std::string& arg : args) shown += " " + arg;
    SCOPED_TRACE("kvcheck" + shown);
    const Outcome straight = check("1", args);
    ASSERT_NE(straight.result.status, -1) << "kvcheck did not end";
    for (const char* workers : {"2", "5"}) {
      SCOPED_TRACE(std::string("KVCHECK_WORKERS=") + workers);
      const Outcome side_by_side = check(workers, args);
      EXPECT_EQ(side_by_side.result.status, straight.result.status);
      EXPECT_EQ(side_by_side.result.out, straight.result.out);
      EXPECT_EQ(side_by_side.result.err, straight.result.err);
      EXPECT_EQ(side_by_side.left_in_cwd, straight.left_in_cwd);
      EXPECT_EQ(side_by_side.report, straight.report);
      if (GetParam() % 2 == 0) {
        EXPECT_NE(straight.report.find("\"verdict\""), std::string::npos);
      }
    }
  }
}

std::string optionSetName(const ::testing::TestParamInfo<size_t>& info) {
  std::string name;
  for (const std::string& option : OPTION_SETS[info.param]) {
    for (char c : option) {
      if (std::isalnum(static_cast<unsigned char>(c))) name += c;
    }
    name += '_';
  }
  return name + std::to_string(info.param);
}

INSTANTIATE_TEST_SUITE_P(OptionSets, Differential, ::testing::Range<size_t>(0, OPTION_SETS.size()), optionSetName);

}  // namespace
