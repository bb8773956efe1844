// The run's report (-jFILE) as a monitoring script meets it: kvcheck run on
// writer-made directories, the report read back and validated against the
// published schema, and held against what the run printed.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/common/testutil.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Lines = std::vector<std::string>;

struct ReportRun {
  kvtest::RunResult result;
  std::string text;  // the report file
  json report;
};

// kvcheck with -j<report> before `args`, in `cwd`.
ReportRun runWithReport(const Lines& args, const kvtest::TempDir& cwd) {
  ReportRun run;
  const std::string path = cwd.file("report.json");
  Lines all = {"-j" + path};
  all.insert(all.end(), args.begin(), args.end());
  run.result = kvtest::runKvcheck(all, cwd.path());
  if (kvtest::fileExists(path)) {
    run.text = kvtest::readFileText(path);
    run.report = json::parse(run.text, nullptr, false);
  }
  return run;
}

// Whether the report file is valid against doc/report.schema.json.
void expectValid(const kvtest::TempDir& cwd) {
#ifndef _WIN32
  const auto checked = kvtest::runProgram("/usr/bin/env", {"python3", KV_REPORT_VALIDATOR, KV_REPORT_SCHEMA, cwd.file("report.json")});
  EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
#else
  (void)cwd;  // python and its jsonschema are not under wine
#endif
}

Lines errorLines(const std::string& text) {
  Lines out;
  for (const auto& line : kvtest::splitLines(text))
    if (line.rfind("ERROR ", 0) == 0) out.push_back(line);
  return out;
}

// Every error of the report's files, in order, as its error line reads.
Lines reportedErrorLines(const json& report) {
  Lines out;
  for (const json& file : report["files"])
    for (const json& error : file["errors"])
      out.push_back("ERROR " + error["id"].get<std::string>() + ": " + file["path"].get<std::string>() + " " +
                    error["message"].get<std::string>() + ".");
  return out;
}

// The per-company summary (-s1): directory and company number to whether
// the line counts errors.
std::map<std::pair<std::string, unsigned>, bool> summaryDamage(const std::string& out) {
  std::map<std::pair<std::string, unsigned>, bool> damaged;
  const std::regex company("  Company +([0-9]+): .*  (No errors|[0-9]+ errors?)");
  std::string directory;
  bool in_summary = false;
  for (const std::string& line : kvtest::splitLines(out)) {
    // The summary starts after the last file's lines; its directories stand
    // alone on a line and begin with the separator.
    if (line.rfind("Checked ", 0) == 0) break;
    std::smatch m;
    if (!line.empty() && (line[0] == '/' || (line.size() > 2 && line[1] == ':'))) {
      directory = line;
      in_summary = true;
    } else if (in_summary && std::regex_match(line, m, company)) {
      damaged[{directory, unsigned(std::stoul(m[1]))}] = m[2] != "No errors";
    }
  }
  return damaged;
}

// A byte of `path` at `offset` changed, as a disk or a crashed program would.
void damageByte(const std::string& path, size_t offset) {
  auto bytes = kvtest::readFileBytes(path);
  ASSERT_LT(offset, bytes.size());
  bytes[offset] ^= 0x5A;
  kvtest::writeFileBytes(path, bytes);
}

class ReportE2E : public ::testing::Test {
 protected:
  kvtest::TempDir data_;
  kvtest::TempDir cwd_;
};

TEST_F(ReportE2E, SampleReportValidatesAndFollowsTheRun) {
  ASSERT_EQ(kvtest::runKvwrite({"sample", data_.path()}).status, 0);
  const ReportRun run = runWithReport({"-s1", data_.path()}, cwd_);
  ASSERT_TRUE(run.report.is_object()) << run.text;
  expectValid(cwd_);
  const json& r = run.report;

  // The described output, its error file and status are those of the run without -j.
  kvtest::TempDir plain_cwd;
  const auto plain = kvtest::runKvcheck({"-s1", data_.path()}, plain_cwd.path());
  EXPECT_EQ(run.result.out, plain.out);
  EXPECT_EQ(run.result.err, plain.err);
  EXPECT_EQ(run.result.status, plain.status);

  EXPECT_EQ(reportedErrorLines(r), errorLines(run.result.out));
  EXPECT_EQ(r["errors_outside_files"].size(), 0u);
  EXPECT_EQ(r["verdict"], "damaged");
  EXPECT_TRUE(std::regex_match(r["program_version"].get<std::string>(), std::regex("[0-9]+\\.[0-9]+\\.[0-9]+\\.[0-9]+")))
      << r["program_version"];
  EXPECT_EQ(r["exit_status"], run.result.status);
  EXPECT_EQ(r["totals"]["files"], 22);
  EXPECT_EQ(r["totals"]["errors"], errorLines(run.result.out).size());
  EXPECT_EQ(r["files"].size(), 22u);
  EXPECT_EQ(r["stopped_by_user"], false);
  EXPECT_TRUE(r["fatal_error"].is_null());
  EXPECT_FALSE(r["ended"].is_null());
  ASSERT_EQ(r["places_searched"].size(), 1u);
  EXPECT_EQ(r["places_searched"][0]["path"], data_.path());
  EXPECT_EQ(r["places_searched"][0]["walk"], "directory");

  for (const json& file : r["files"]) {
    EXPECT_EQ(file["error_count"], file["errors"].size()) << file["path"];
    EXPECT_EQ(file["result"], file["errors"].empty() ? "clean" : "errors") << file["path"];
    const bool payroll = file["kind"] == "payroll_year";
    EXPECT_EQ(file["tax_year"].is_null(), !payroll);
    // Every check runs on a clean file; a page fault ends the file's checks
    // with the page scan.
    bool page_fault = false;
    for (const json& error : file["errors"]) page_fault = page_fault || error["category"] == "PAGE";
    const json all = payroll ? json{"signature", "pages", "indexes", "records", "data", "cross_checks"}
                             : json{"signature", "pages", "records", "data"};
    if (file["errors"].empty()) {
      EXPECT_EQ(file["checks"], all) << file["path"];
    }
    if (page_fault) {
      EXPECT_EQ(file["checks"], json({"signature", "pages"})) << file["path"];
    }
  }

  // The companies' verdicts are the per-company summary's.
  const auto summary = summaryDamage(run.result.out);
  ASSERT_EQ(summary.size(), r["companies"].size());
  for (const json& company : r["companies"]) {
    const auto key = std::make_pair(company["directory"].get<std::string>(), company["number"].get<unsigned>());
    ASSERT_TRUE(summary.count(key)) << company;
    EXPECT_EQ(company["verdict"], summary.at(key) ? "damaged" : "clean") << company;
    EXPECT_EQ(company["lock"], "taken");
    EXPECT_TRUE(company["name"].is_string());
  }

  // An employee record's error names the employee.
  bool employee_named = false;
  for (const json& file : r["files"])
    for (const json& error : file["errors"])
      if (error.contains("employee")) {
        employee_named = true;
        EXPECT_TRUE(error.contains("record_id"));
        EXPECT_NE(error["message"].get<std::string>().find(error["record_id"].get<std::string>()), std::string::npos);
      }
  EXPECT_TRUE(employee_named);
}

// The described output (standard output, standard error, the error file,
// the status) is the same with and without a report, whatever the options.
TEST_F(ReportE2E, OutputIsUnchangedByTheReport) {
  ASSERT_EQ(kvtest::runKvwrite({"sample", data_.path()}).status, 0);
  const std::vector<Lines> option_sets = {{"-l5", "-s2", "-eerrors.txt"}, {"-v0", "-b"}, {"-d", "-l3"}, {"-p", "-s"}};
  for (const Lines& options : option_sets) {
    SCOPED_TRACE(testing::PrintToString(options));
    Lines args = options;
    args.push_back(data_.path());
    kvtest::TempDir with_cwd, without_cwd;
    Lines with = args;
    with.insert(with.begin(), "-j" + with_cwd.file("report.json"));
    const auto reported = kvtest::runKvcheck(with, with_cwd.path());
    const auto plain = kvtest::runKvcheck(args, without_cwd.path());
    EXPECT_EQ(reported.out, plain.out);
    EXPECT_EQ(reported.err, plain.err);
    EXPECT_EQ(reported.status, plain.status);
    const bool kept = options[0] == "-l5";
    EXPECT_EQ(kvtest::fileExists(with_cwd.file("errors.txt")), kept);
    if (kept) {
      EXPECT_EQ(kvtest::readFileText(with_cwd.file("errors.txt")), kvtest::readFileText(without_cwd.file("errors.txt")));
    }
  }
}

// The key check's errors name the record a key points at or misses, and
// the employee where the record is one; a record whose pieces disagree is
// named too.
TEST_F(ReportE2E, KeyCheckErrorsNameTheirRecords) {
  const Lines faults = {"key-other-number", "keys-swapped", "code-key-archive", "id-key-other", "employee-no-key",
                        "archive-no-key"};
  ASSERT_EQ(kvtest::runKvwrite({"file", "company", data_.file("kc001cpy.dat")}).status, 0);
  for (size_t k = 0; k < faults.size(); ++k) {
    const unsigned year = 110 + unsigned(k);
    char name[32];
    std::snprintf(name, sizeof name, "kc001y%02u.dat", year % 100);
    ASSERT_EQ(kvtest::runKvwrite({"file", "payroll", data_.file(name), "--tax-year", std::to_string(year), "--employees",
                                  "3", "--archives", "2", "--damage", faults[k]})
                  .status,
              0)
        << faults[k];
  }
  const ReportRun run = runWithReport({"-xk", data_.path()}, cwd_);
  ASSERT_TRUE(run.report.is_object()) << run.text;
  expectValid(cwd_);
  EXPECT_EQ(reportedErrorLines(run.report), errorLines(run.result.out));
  size_t key_errors = 0;
  for (const json& file : run.report["files"]) {
    if (file["kind"] == "payroll_year") {
      EXPECT_EQ(file["checks"].back(), "keys") << file["path"];
    }
    for (const json& error : file["errors"]) {
      const unsigned number = error["number"];
      if (error["category"] != "CHK" || number < 3 || number > 8) continue;
      ++key_errors;
      ASSERT_TRUE(error.contains("record_id")) << error;
      EXPECT_NE(error["message"].get<std::string>().find(error["record_id"].get<std::string>()), std::string::npos)
          << error;
      // The employee is the one the message names by number.
      if (error.contains("employee")) {
        const std::string message = error["message"];
        const std::string number_text = std::to_string(error["employee"]["number"].get<unsigned>());
        EXPECT_TRUE(message.find("employee " + number_text) != std::string::npos ||
                    message.find("(" + number_text + ")") != std::string::npos)
            << error;
      }
    }
  }
  EXPECT_GE(key_errors, faults.size());
}

// A bureau tree holding two copies of one company, one of them damaged by
// hand and one by the writer: the copies are two companies, and each
// verdict is its summary's.
TEST_F(ReportE2E, DamagedBureauTreeNamesEachCopyOfACompany) {
  const std::string a = data_.file("a"), b = data_.file("b");
  for (const std::string& dir : {a, b}) {
    const Lines damage = dir == a ? Lines{"--damage", "crc"} : Lines{};
    Lines args = {"bureau", dir, "--companies", "3", "--years", "110,111", "--employees", "3", "--archives", "2"};
    args.insert(args.end(), damage.begin(), damage.end());
    ASSERT_EQ(kvtest::runKvwrite(args).status, 0);
  }
  // Company 3's company file in b, damaged in its second page.
  std::string company_file;
  for (const auto& entry : fs::directory_iterator(b)) {
    std::string name = entry.path().filename().string();
    for (char& c : name) c = char(std::tolower(static_cast<unsigned char>(c)));
    if (name == "kc003cpy.dat") company_file = entry.path().string();
  }
  ASSERT_FALSE(company_file.empty());
  damageByte(company_file, 512 + 40);

  const ReportRun run = runWithReport({"-s1", data_.path() + "/*"}, cwd_);
  ASSERT_TRUE(run.report.is_object()) << run.text;
  expectValid(cwd_);
  const json& r = run.report;
  EXPECT_EQ(reportedErrorLines(r), errorLines(run.result.out));
  EXPECT_EQ(r["verdict"], "damaged");
  EXPECT_EQ(r["places_searched"][0]["walk"], "tree");

  const auto summary = summaryDamage(run.result.out);
  ASSERT_EQ(summary.size(), 6u);
  ASSERT_EQ(r["companies"].size(), 6u);
  std::map<std::string, unsigned> damaged_in;
  for (const json& company : r["companies"]) {
    const auto key = std::make_pair(company["directory"].get<std::string>(), company["number"].get<unsigned>());
    ASSERT_TRUE(summary.count(key)) << company;
    EXPECT_EQ(company["verdict"], summary.at(key) ? "damaged" : "clean") << company;
    if (company["verdict"] == "damaged") ++damaged_in[key.first];
  }
  EXPECT_EQ(damaged_in[a], 1u);  // company 1, by the writer
  EXPECT_EQ(damaged_in[b], 1u);  // company 3, by hand
}

TEST_F(ReportE2E, CleanRunIsCleanAndRunningReportIsReplaced) {
  ASSERT_EQ(kvtest::runKvwrite({"file", "bank", data_.file("kvbanks.dat")}).status, 0);
  // A report left by a run that died says "running"; the next run replaces it.
  kvtest::writeFileText(cwd_.file("report.json"), "{\"verdict\": \"running\"}");
  const ReportRun run = runWithReport({data_.path()}, cwd_);
  EXPECT_EQ(run.result.status, 0);
  expectValid(cwd_);
  EXPECT_EQ(run.report["verdict"], "clean");
  EXPECT_EQ(run.report["exit_status"], 0);
  EXPECT_EQ(run.report["files"][0]["kind"], "bank");
  EXPECT_TRUE(run.report["files"][0]["company"].is_null());
  // Nothing is left beside the report.
  Lines left;
  for (const auto& entry : fs::directory_iterator(cwd_.path())) left.push_back(entry.path().filename().string());
  EXPECT_EQ(left, Lines{"report.json"});
}

// A place that could not be searched makes a run without errors
// incomplete (exit status 2); with an error found, the run is damaged.
TEST_F(ReportE2E, PlaceNotSearchedGivesIncomplete) {
  ASSERT_EQ(kvtest::runKvwrite({"file", "bank", data_.file("kvbanks.dat")}).status, 0);
  const std::string missing = data_.file("nosuch");
  const ReportRun run = runWithReport({data_.path(), missing}, cwd_);
  ASSERT_TRUE(run.report.is_object()) << run.text;
  expectValid(cwd_);
  EXPECT_EQ(run.result.status, 2);
  EXPECT_EQ(run.report["exit_status"], 2);
  EXPECT_EQ(run.report["verdict"], "incomplete");
  ASSERT_EQ(run.report["places_not_searched"].size(), 1u);
  EXPECT_EQ(run.report["places_not_searched"][0]["path"], missing);
  EXPECT_EQ(run.report["places_not_searched"][0]["counted_only"], false);
  EXPECT_NE(run.result.out.find("unable to search `" + missing + "': " +
                                run.report["places_not_searched"][0]["reason"].get<std::string>() + "."),
            std::string::npos)
      << run.result.out;
  EXPECT_EQ(run.report["totals"]["places_not_searched"], 1);
  EXPECT_EQ(run.report["files"][0]["result"], "clean");

  ASSERT_EQ(kvtest::runKvwrite({"file", "config", data_.file("kvconfig.dat"), "--damage", "field"}).status, 0);
  const ReportRun damaged = runWithReport({data_.path(), missing}, cwd_);
  EXPECT_EQ(damaged.result.status, 1);
  EXPECT_EQ(damaged.report["verdict"], "damaged");
}

TEST_F(ReportE2E, ReportThatCannotBeWrittenIsFatal) {
  ASSERT_EQ(kvtest::runKvwrite({"file", "bank", data_.file("kvbanks.dat")}).status, 0);
  const std::string report = cwd_.file("missing") + "/report.json";
  const auto result = kvtest::runKvcheck({"-j" + report, data_.path()}, cwd_.path());
  EXPECT_EQ(result.status, 1);
  EXPECT_NE(result.err.find("duvirav: unable to write report `" + report + "': "), std::string::npos) << result.err;
  // Nothing was checked.
  EXPECT_EQ(result.out.find("Checking bank file"), std::string::npos) << result.out;
}

// A report never takes the place of a data file.
TEST_F(ReportE2E, ReportIsNeverWrittenOverADataFile) {
  ASSERT_EQ(kvtest::runKvwrite({"file", "bank", data_.file("kvbanks.dat")}).status, 0);
  const auto before = kvtest::readFileBytes(data_.file("kvbanks.dat"));
  for (const std::string name : {"kvbanks.dat", "KC001Y10.DAT"}) {
    const std::string report = data_.file(name);
    const auto result = kvtest::runKvcheck({"-j" + report, data_.path()}, cwd_.path());
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find("duvirav: unable to write report `" + report + "': the name of a data file."),
              std::string::npos)
        << result.err;
  }
  EXPECT_EQ(kvtest::readFileBytes(data_.file("kvbanks.dat")), before);
  EXPECT_FALSE(kvtest::fileExists(data_.file("KC001Y10.DAT")));
}

// A fatal error tells the report what happened, in place of any older one.
TEST_F(ReportE2E, FatalErrorIsReported) {
  ASSERT_EQ(kvtest::runKvwrite({"file", "bank", data_.file("kvbanks.dat")}).status, 0);
  kvtest::writeFileText(cwd_.file("report.json"), "{\"verdict\": \"clean\"}");
  const std::string error_file = cwd_.file("missing") + "/errors.txt";
  const ReportRun run = runWithReport({"-e" + error_file, data_.path()}, cwd_);
  EXPECT_EQ(run.result.status, 1);
  expectValid(cwd_);
  EXPECT_EQ(run.report["verdict"], "incomplete");
  EXPECT_EQ(run.report["exit_status"], 1);
  EXPECT_EQ(run.report["fatal_error"], "unable to open error file `" + error_file + "'");
}

// Names that are not UTF-8 are written with U+FFFD for each bad byte and
// their exact bytes beside them.
TEST_F(ReportE2E, NamesThatAreNotUtf8KeepTheirBytes) {
#ifdef _WIN32
  GTEST_SKIP() << "names on Windows come from the code page";
#else
  const std::string dir = data_.file("pay\xff" "d");
  fs::create_directory(dir);
  ASSERT_EQ(kvtest::runKvwrite({"file", "bank", dir + "/kvbanks.dat"}).status, 0);
  const ReportRun run = runWithReport({dir}, cwd_);
  ASSERT_TRUE(run.report.is_object()) << run.text;
  expectValid(cwd_);
  const json& place = run.report["places_searched"][0];
  EXPECT_EQ(place["path"], data_.path() + "/pay\xEF\xBF\xBD" "d");
  std::string hex;
  for (unsigned char c : dir) {
    char two[3];
    std::snprintf(two, sizeof two, "%02x", c);
    hex += two;
  }
  EXPECT_EQ(place["path_hex"], hex);
  EXPECT_EQ(run.report["files"][0]["path_hex"], hex + "2f6b7662616e6b732e646174");  // "/kvbanks.dat"
  EXPECT_FALSE(run.report["companies"].is_null());
#endif
}

}  // namespace
