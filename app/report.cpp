// The run's report for scripts: gathered from what the checks tell the
// run (in the order of the output), written as JSON with nlohmann/json.
// Only this file uses the JSON library.
#include "app/report.h"

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "checks/driver.h"
#include "core/error_notes.h"
#include "core/naming.h"
#include "core/output.h"
#include "core/run_state.h"
#include "platform/platform.h"

namespace kv {

namespace {

using nlohmann::json;

// The name of the report's schema and its version: a field renamed,
// removed or given another meaning is a new version.
constexpr char SCHEMA_NAME[] = "kvcheck-report";
constexpr int SCHEMA_VERSION = 1;

// The version the packages carry: the project's version and the build number.
#ifndef KV_REPORT_PROGRAM_VERSION
#error "the build gives the program's version"
#endif

// Whether `text` is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing past U+10FFFF); `bad` marks every byte that is not part of a
// well-formed character.
bool checkUtf8(std::string_view text, std::vector<bool>* bad) {
  // Walks the text one character at a time: `at` stands on a lead byte, whose value gives the
  // length and the allowed range of the second byte. The caller sizes `bad` to the text and fills
  // it with false, because only the bad positions are written here.
  bool good = true;
  size_t at = 0;
  while (at < text.size()) {
    // The cast matters where char is signed: a byte such as 0xC3 would otherwise compare as a
    // negative number and miss the ranges below.
    const auto byte = [&](size_t k) { return uint8_t(text[k]); };
    const uint8_t lead = byte(at);
    size_t length = 0;
    // Narrowing the second byte's range is enough to keep out overlong forms, surrogates and
    // values past the last code point; third and fourth bytes take the full 0x80 to 0xBF.
    uint32_t low = 0x80, high = 0xBF;  // the range of the second byte
    if (lead < 0x80) length = 1;
    else if (lead >= 0xC2 && lead <= 0xDF) length = 2;
    else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      // E0 80 80 would be a three-byte spelling of U+0000, so the second byte starts at A0, which
      // gives U+0800.
      if (lead == 0xE0) low = 0xA0;
      // ED A0 80 would be U+D800, the first surrogate; ED 9F BF is U+D7FF, the last character
      // before them.
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      // F0 90 80 80 is U+10000, the first character that needs four bytes.
      if (lead == 0xF0) low = 0x90;
      // F4 8F BF BF is U+10FFFF; a second byte of 90 would already be past the end.
      if (lead == 0xF4) high = 0x8F;
    }
    // A length of 0 means the byte cannot lead a character (a lone continuation byte, C0, C1, or
    // F5 and up). The test against the size comes before the loop, so a character cut off by the
    // end of the text is never read past it.
    bool whole = length != 0 && at + length <= text.size();
    for (size_t k = 1; whole && k < length; ++k) {
      const uint8_t next = byte(at + k);
      whole = k == 1 ? next >= low && next <= high : next >= 0x80 && next <= 0xBF;
    }
    if (whole) {
      at += length;
      continue;
    }
    good = false;
    // Only the lead is marked and the scan moves on by one byte, so the bytes after it are judged
    // afresh. In E2 82 41 the E2 is marked, then 82 as a lone continuation byte, and 41 is kept as
    // "A".
    if (bad != nullptr) (*bad)[at] = true;
    ++at;
  }
  return good;
}

// Two lower-case digits for each byte, without separators: the bytes 61 E9 give "61e9".
std::string hexOf(std::string_view bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  for (char c : bytes) {
    // Converted to unsigned before the shift; a negative char would give an index outside the
    // table.
    hex.push_back(digits[uint8_t(c) >> 4]);
    hex.push_back(digits[uint8_t(c) & 15]);
  }
  return hex;
}

// Sets `field` of `object` to a name or text of the system in UTF-8. One
// that cannot be (bytes that are not UTF-8 on POSIX, not of the code page
// on Windows) is written with U+FFFD for each byte that is not part of a
// character, and its bytes in hexadecimal as `field`_hex.
void putText(json& object, const std::string& field, std::string_view bytes) {
  std::string converted;
  // The converted text is checked as well, so a conversion that reports success but yields
  // malformed UTF-8 still takes the path below.
  if (systemTextToUtf8(bytes, converted) && checkUtf8(converted, nullptr)) {
    object[field] = converted;
    return;
  }
  // From here on the original bytes are used, not `converted`, so the replacement marks and the
  // hexadecimal text describe the same input. If 61 E9 62 cannot be converted, the field holds
  // "a", U+FFFD, "b" and the companion field holds "61e962".
  std::vector<bool> bad(bytes.size(), false);
  checkUtf8(bytes, &bad);
  std::string shown;
  for (size_t k = 0; k < bytes.size(); ++k) {
    // These three bytes are U+FFFD itself in UTF-8.
    if (bad[k]) shown += "\xEF\xBF\xBD";
    else shown.push_back(bytes[k]);
  }
  object[field] = shown;
  object[field + "_hex"] = hexOf(bytes);
}

// Gives a text an object of its own, so that in a list (the arguments, the files) its `_hex`
// companion has somewhere to stand beside it.
json textObject(const std::string& field, std::string_view bytes) {
  json object = json::object();
  putText(object, field, bytes);
  return object;
}

const char* kindName(uint32_t kind) {
  switch (kind) {
    case KIND_CONFIG: return "configuration";
    case KIND_SYSTEM: return "system";
    case KIND_COMPANY: return "company";
    case KIND_PAYROLL_YEAR: return "payroll_year";
    case KIND_BANK: return "bank";
    default: return "other";
  }
}

// The checks begun on a file (CHECK_RUN_ bits), in the order they run.
json checksOf(uint32_t checks_run) {
  // The order of this table, not the value of the bits, sets the order in the report. A name has
  // room for 15 characters and its terminator.
  static constexpr struct {
    uint32_t bit;
    char name[16];
  } CHECKS[] = {{CHECK_RUN_SIGNATURE, "signature"}, {CHECK_RUN_PAGES, "pages"},  {CHECK_RUN_INDEXES, "indexes"},
                {CHECK_RUN_RECORDS, "records"},     {CHECK_RUN_DATA, "data"},    {CHECK_RUN_CROSS, "cross_checks"},
                {CHECK_RUN_KEYS, "keys"}};
  // Made an array explicitly: a json value left as it is by default would be written as null, not
  // [], when no bit is set.
  json checks = json::array();
  for (const auto& check : CHECKS)
    if (checks_run & check.bit) checks.push_back(check.name);
  return checks;
}

// OPEN means that no result has come yet. CLEAN and ERRORS come from a check that ran to its end;
// the others tell why there was no full check.
enum class FileResult { OPEN, CLEAN, ERRORS, STOPPED, FATAL, NOT_CHECKED };

const char* resultName(FileResult result) {
  switch (result) {
    case FileResult::CLEAN: return "clean";
    case FileResult::ERRORS: return "errors";
    case FileResult::STOPPED: return "stopped";
    case FileResult::FATAL: return "fatal_error";
    case FileResult::NOT_CHECKED: return "not_checked";
    // Reached for OPEN, which shownResult lets through only while the run is in progress.
    default: return "running";
  }
}

struct ReportFile {
  CheckedFile file;
  FileResult result = FileResult::OPEN;
  // The count given by the check, or the number of notes gathered when the file was closed without
  // a result.
  uint32_t error_count = 0;
  uint32_t checks_run = 0;  // known once the check gave its result
  std::vector<ErrorNote> errors;
};

struct ReportCompany {
  CheckedCompany company;
  // Indexes rather than pointers, because the list of files moves in memory as it grows.
  std::vector<size_t> files;  // indexes in the report's files
};

json errorJson(const ErrorNote& error) {
  char id[32];
  // The number is padded to four digits but not cut: 12 becomes "0012" and 12345 stays whole.
  std::snprintf(id, sizeof id, "%s%04u", error.category.c_str(), unsigned(error.number));
  json out = json::object();
  out["id"] = id;
  out["category"] = error.category;
  out["number"] = error.number;
  putText(out, "message", error.message);
  // The record, employee and pay run are left out when the error has none, so a reader must test
  // for the key; they are not written as null.
  if (error.has_record) {
    char record[32];
    // The low 24 bits come first as six digits, then the top 8 bits as two: 0x05000123 is written
    // "@000123:05".
    std::snprintf(record, sizeof record, "@%06lX:%02lX", (unsigned long)(error.record_id & 0xFFFFFFu),
                  (unsigned long)(error.record_id >> 24));
    out["record_id"] = record;
  }
  if (error.has_employee) {
    json employee = textObject("code", error.employee_code);
    employee["number"] = error.employee_number;
    out["employee"] = employee;
  }
  if (error.has_pay_run) {
    // The interval is made a string of one character, since the library would write a plain char
    // as a number.
    out["pay_run"] = {{"interval", std::string(1, error.pay_interval)}, {"tax_period", error.tax_period}};
  }
  return out;
}

const char* walkName(uint32_t walk_mode) {
  switch (walk_mode) {
    case WALK_THIS_DIR: return "directory";
    case WALK_TREE: return "tree";
    default: return "everywhere";
  }
}

const char* lockName(CompanyLock lock) {
  switch (lock) {
    case LOCK_TAKEN: return "taken";
    case LOCK_HELD_ELSEWHERE: return "held_elsewhere";
    default: return "not_taken";
  }
}

// Companies wanted by a search entry, as ranges.
json companyRanges(const SearchSpec& spec) {
  // Neighbouring numbers are joined: if 1, 2, 3 and 7 are wanted, the result is the ranges 1 to 3
  // and 7 to 7. Nothing wanted gives an empty array.
  json ranges = json::array();
  for (uint32_t c = 1; c <= 999; ++c) {
    if (!spec.wantsCompany(c)) continue;
    uint32_t last = c;
    while (last < 999 && spec.wantsCompany(last + 1)) ++last;
    ranges.push_back({{"first", c}, {"last", last}});
    // The loop's own step then goes to last + 1, which is either known to be unwanted or past 999,
    // so no number is put in two ranges.
    c = last;
  }
  return ranges;
}

}  // namespace

// Gathers the run in memory and turns it into the document on demand. The observer callbacks fill
// the lists, while options, totals and unsearched places are read from the run at the moment of
// writing. The observer holds the address of this object, which must therefore stay where it is
// while a driver uses it.
class RunReport::Report {
 public:
  explicit Report(RunState& run) : run(run) {}

  // The run the report tells of.
  RunState& run;

  void arguments(int argc, char** argv) {
    arguments_.clear();
    // Begins at 1 to pass over the program's own name.
    for (int k = 1; k < argc; ++k) arguments_.emplace_back(argv[k]);
  }

  bool wanted() const { return !run.options.report_file_name.empty(); }
  bool started() const { return started_; }
  bool finished() const { return finished_; }

  void start() {
    started_ = true;
    started_at_ = localTimeStamp();
    // Zeroed first, so that the report has an empty name, not stray bytes, if the call puts
    // nothing there.
    char name[16] = {};
    getComputerName(name, sizeof name);
    computer_ = name;
  }

  // Writes the report; 0 or the system's error.
  uint32_t write(const char* verdict, std::optional<int> exit_status) {
    // The whole document is built before a file is touched.
    const json document = build(verdict, exit_status);
    // Text that is not UTF-8 was replaced already; the library is told to
    // replace, never to throw, should any be left.
    const std::string text = document.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
    const std::string& path = run.options.report_file_name;
    char suffix[32];
    // The process number keeps two runs that write the same report from sharing a temporary file:
    // process 4711 uses the suffix ".4711.tmp".
    std::snprintf(suffix, sizeof suffix, ".%lu.tmp", (unsigned long)processId());
    const std::string temporary = path + suffix;
    return replaceFileWith(temporary.c_str(), path.c_str(), text);
  }

  // Only marks the report as done; the callers set it before their last write or before a fatal
  // error, so that RunReport::end does not write again.
  void finish() { finished_ = true; }

  // The final verdict of the run.
  const char* verdict() const {
    // Errors outweigh everything else, so a run that was stopped after finding damage is still
    // "damaged". Places that are only counted do not make a run incomplete, the same rule
    // exitStatus follows in run.cpp.
    if (run.total_errors != 0) return "damaged";
    bool unsearched = false;
    for (const UnsearchedPlace& place : run.unsearched_places) unsearched = unsearched || !place.counted_only;
    if (unsearched || run.stop_requested || run.fatal_error) return "incomplete";
    return "clean";
  }

  // What the checks tell the report, through this.
  const CheckObserver observer{
      this,
      [](void* report, const CheckedCompany& company) { static_cast<Report*>(report)->companyBegun(company); },
      [](void* report, const CheckedFile& file) { static_cast<Report*>(report)->fileBegun(file); },
      [](void* report, const ErrorNote& error) { static_cast<Report*>(report)->errorReported(error); },
      [](void* report, uint32_t errors, bool stopped, uint32_t checks_run) {
        static_cast<Report*>(report)->fileEnded(errors, stopped, checks_run);
      },
  };

  void companyBegun(const CheckedCompany& company) {
    // A company already listed, perhaps because one of its files came first, has its details
    // replaced and keeps its list of files.
    if (ReportCompany* known = findCompany(company.directory, company.company)) {
      known->company = company;
      return;
    }
    companies_.push_back(ReportCompany{company, {}});
  }

  void fileBegun(const CheckedFile& file) {
    // The start of the next file is what closes one whose check never reported an end.
    closeOpenFile();
    files_.push_back(ReportFile{file, FileResult::OPEN, 0, 0, {}});
    open_file_ = true;
    if (file.kind == KIND_COMPANY || file.kind == KIND_PAYROLL_YEAR) {
      ReportCompany* company = findCompany(file.directory, file.company);
      if (company == nullptr) {
        // A file may come before its company is announced; this entry, without name or lock, holds
        // its place until companyBegun fills it in.
        companies_.push_back(ReportCompany{CheckedCompany{file.company, file.directory, LOCK_NOT_TAKEN, false, {}}, {}});
        company = &companies_.back();
      }
      company->files.push_back(files_.size() - 1);
    }
  }

  void errorReported(const ErrorNote& error) {
    // An error that comes while no file is open belongs to no file and goes to
    // `errors_outside_files`.
    if (open_file_) {
      files_.back().errors.push_back(error);
    } else {
      other_errors_.push_back(error);
    }
  }

  void fileEnded(uint32_t errors, bool stopped, uint32_t checks_run) {
    // Without an open file, back() would name a file already closed, or nothing at all in an empty
    // list.
    if (!open_file_) return;
    ReportFile& file = files_.back();
    file.error_count = errors;
    file.checks_run = checks_run;
    // A stop outranks errors in the file's result, but the count is kept, and companyVerdict still
    // calls the company damaged for it.
    file.result = stopped ? FileResult::STOPPED : errors != 0 ? FileResult::ERRORS : FileResult::CLEAN;
    open_file_ = false;
  }

 private:
  // A company is known by directory and number together, as the same number can occur in several
  // directories. The pointer holds only until the next company is added, which may move the list.
  ReportCompany* findCompany(const std::string& directory, uint32_t number) {
    for (ReportCompany& company : companies_) {
      if (company.company.company == number && company.company.directory == directory) return &company;
    }
    return nullptr;
  }

  // A file whose check gave no result: the stop key or a fatal error ended
  // it, or (the run going on) no check of the run applies to it.
  void closeOpenFile() {
    if (!open_file_) return;
    ReportFile& file = files_.back();
    file.error_count = uint32_t(file.errors.size());
    // The fatal error is asked for first, so it is named as the cause even if a stop was requested
    // too.
    file.result = run.fatal_error ? FileResult::FATAL : run.stop_requested ? FileResult::STOPPED : FileResult::NOT_CHECKED;
    open_file_ = false;
  }

  bool finishedFile(const ReportFile& file) const {
    return file.result == FileResult::CLEAN || file.result == FileResult::ERRORS;
  }

  // Nothing closes the last file if the run ends during its check, so it can still be OPEN in a
  // final report. Its result is worked out here by the same rule as in closeOpenFile, without
  // changing the file.
  FileResult shownResult(const ReportFile& file, bool running) const {
    if (file.result != FileResult::OPEN || running) return file.result;
    return run.fatal_error ? FileResult::FATAL : run.stop_requested ? FileResult::STOPPED : FileResult::NOT_CHECKED;
  }

  json build(const char* verdict, std::optional<int> exit_status) {
    // A missing exit status is what marks the report of a run in progress: the end time is then
    // null and the companies' verdicts are "running".
    const bool running = exit_status == std::nullopt;
    json report = json::object();
    report["schema"] = SCHEMA_NAME;
    report["schema_version"] = SCHEMA_VERSION;
    report["program"] = "kvcheck";
    report["program_version"] = KV_REPORT_PROGRAM_VERSION;
    putText(report, "computer", computer_);
    report["started"] = started_at_;
    report["ended"] = running ? json(nullptr) : json(localTimeStamp());

    const RunOptions& o = run.options;
    json options = json::object();
    options["arguments"] = json::array();
    for (const std::string& argument : arguments_) options["arguments"].push_back(textObject("text", argument));
    options["checks"] = {{"data", o.check_data},       {"signature", o.check_signature},
                         {"indexes", o.check_indexes}, {"pages", o.check_pages},
                         {"records", o.check_records}, {"keys", o.check_keys}};
    options["beep"] = o.beep;
    options["listing_level"] = o.listing_level;
    options["verbosity"] = o.verbosity;
    options["summary_level"] = o.summary_level;
    options["summarise_good"] = o.summarise_good;
    options["summarise_bad"] = o.summarise_bad;
    options["summarise_errors"] = o.summarise_errors;
    options["show_search"] = o.show_search;
    putText(options, "error_file", o.error_file_name);
    options["keep_error_file"] = o.keep_error_file;
    putText(options, "report_file", o.report_file_name);
    report["options"] = options;

    json searched = json::array();
    for (const SearchSpec& spec : run.search_list) {
      json place = textObject("path", spec.path);
      place["walk"] = walkName(spec.walk_mode);
      place["all"] = spec.want_all;
      place["configuration"] = spec.want_config;
      place["system"] = spec.want_system;
      place["bank"] = spec.want_bank;
      place["companies"] = companyRanges(spec);
      searched.push_back(place);
    }
    report["places_searched"] = searched;

    json unsearched = json::array();
    for (const UnsearchedPlace& place : run.unsearched_places) {
      json entry = textObject("path", place.path);
      putText(entry, "reason", place.reason);
      entry["counted_only"] = place.counted_only;
      unsearched.push_back(entry);
    }
    report["places_not_searched"] = unsearched;

    json files = json::array();
    for (const ReportFile& file : files_) {
      json entry = textObject("path", file.file.path);
      entry["kind"] = kindName(file.file.kind);
      const bool of_company = file.file.kind == KIND_COMPANY || file.file.kind == KIND_PAYROLL_YEAR;
      entry["company"] = of_company ? json(file.file.company) : json(nullptr);
      if (file.file.kind == KIND_PAYROLL_YEAR) {
        char years[32];
        // The number counts from the year 1899: 100 gives "1999-2000".
        std::snprintf(years, sizeof years, "%u-%u", unsigned(file.file.number + 1899), unsigned(file.file.number + 1900));
        entry["tax_year"] = {{"number", file.file.number}, {"years", years}};
      } else {
        entry["tax_year"] = nullptr;
      }
      entry["checks"] = checksOf(file.checks_run);
      entry["result"] = resultName(shownResult(file, running));
      // An open file has no count from its check yet, so the notes gathered so far are counted.
      entry["error_count"] = file.result == FileResult::OPEN ? uint32_t(file.errors.size()) : file.error_count;
      json errors = json::array();
      for (const ErrorNote& error : file.errors) errors.push_back(errorJson(error));
      entry["errors"] = errors;
      files.push_back(entry);
    }
    report["files"] = files;

    json companies = json::array();
    for (const ReportCompany& company : companies_) {
      json entry = textObject("directory", company.company.directory);
      entry["number"] = company.company.company;
      // A name that is not known is written as null, which keeps it apart from a name that is all
      // blanks and becomes "".
      if (company.company.has_name) {
        // The name as the company file holds it, without its padding.
        std::string_view name = company.company.name;
        while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
        putText(entry, "name", name);
      } else {
        entry["name"] = nullptr;
      }
      entry["lock"] = lockName(company.company.lock);
      entry["verdict"] = running ? "running" : companyVerdict(company);
      companies.push_back(entry);
    }
    report["companies"] = companies;

    json others = json::array();
    for (const ErrorNote& error : other_errors_) others.push_back(errorJson(error));
    report["errors_outside_files"] = others;

    report["verdict"] = verdict;
    uint32_t unsearched_count = 0;
    // Counts the places that make the run incomplete. The totals give the number of all places and
    // of those only counted: with 5 places of which 2 are only counted, this is 3, and the report
    // shows 5 and 2.
    for (const UnsearchedPlace& place : run.unsearched_places) unsearched_count += place.counted_only ? 0 : 1;
    report["totals"] = {{"files", run.files_checked},
                        {"company_files", run.company_files},
                        {"payroll_files", run.payroll_files},
                        {"configuration_files", run.config_files},
                        {"system_files", run.system_files},
                        {"bank_files", run.bank_files},
                        {"errors", run.total_errors},
                        {"places_not_searched", run.unsearched_places.size()},
                        {"places_not_searched_counted_only", run.unsearched_places.size() - unsearched_count}};
    report["stopped_by_user"] = run.stop_requested != 0;
    if (run.fatal_error) putText(report, "fatal_error", run.fatal_message);
    else report["fatal_error"] = nullptr;
    // Tests whether a status is present, not its value, so a status of 0 is written as 0.
    report["exit_status"] = exit_status ? json(*exit_status) : json(nullptr);
    return report;
  }

  // "damaged" when a file of the company has errors, else "incomplete"
  // when one was not finished (or, in a run that was cut short, none was
  // checked), else "clean".
  const char* companyVerdict(const ReportCompany& company) const {
    bool unfinished = false, checked = false;
    for (size_t index : company.files) {
      const ReportFile& file = files_[index];
      const FileResult result = shownResult(file, false);
      // Both are asked because a file still open has notes but a count of 0. One such file settles
      // the verdict, whatever the others say.
      if (file.error_count != 0 || !file.errors.empty()) return "damaged";
      if (result == FileResult::STOPPED || result == FileResult::FATAL) unfinished = true;
      // Uses the stored result, so a file left open does not count as checked.
      if (finishedFile(file)) checked = true;
    }
    if (unfinished) return "incomplete";
    // In a run that went to its end, a company with no checked file is not held to be incomplete
    // and falls through to "clean".
    if (!checked && (run.stop_requested || run.fatal_error)) return "incomplete";
    return "clean";
  }

  std::vector<std::string> arguments_;
  std::string started_at_;
  std::string computer_;
  std::vector<ReportFile> files_;
  std::vector<ReportCompany> companies_;
  std::vector<ErrorNote> other_errors_;
  // While true, the last entry of files_ is the one that receives errors and waits for its result.
  bool open_file_ = false;
  bool started_ = false;
  bool finished_ = false;
};

namespace {

void failToWrite(RunState& run, uint32_t error) {
  fatalError(run, "unable to write report `%s': %s", run.options.report_file_name.c_str(),
             systemErrorText(error).c_str());
}

}  // namespace

RunReport::RunReport(RunState& run) : report_(std::make_unique<Report>(run)) {}
// Defined here, where Report is complete; unique_ptr could not delete it from the header, which
// only declares the class.
RunReport::~RunReport() = default;

// Kept whether or not a report is wanted, since the options that tell are read later.
void RunReport::noteArguments(int argc, char** argv) { report_->arguments(argc, argv); }

void RunReport::start(CheckDriver& driver) {
  Report& report = *report_;
  if (!report.wanted()) return;
  // The report never takes the place of a data file: kvcheck writes no data file.
  FileClass named;
  const std::string& path = report.run.options.report_file_name;
  // Only the name and extension are classified, so the directory of the report has no say.
  if (classifyFileName(selectPathParts(path, PATH_NAME | PATH_EXT), &named)) {
    // Must come before fatalError: the exit handler calls RunReport::end, which would otherwise
    // write the report over the very name refused here.
    report.finish();
    fatalError(report.run, "unable to write report `%s': the name of a data file", path.c_str());
  }
  report.start();
  // From here the checks are noted as they are replayed; without a wanted report the observer is
  // never set.
  driver.setObserver(&report.observer);
  if (const uint32_t error = report.write("running", std::nullopt); error != 0) {
    report.finish();  // nothing more is tried
    failToWrite(report.run, error);
  }
}

void RunReport::finish(int exit_status) {
  Report& report = *report_;
  // Not started means that no report was asked for, so runMain can call this in any case.
  if (!report.started() || report.finished()) return;
  // Set ahead of the write, because a failed write ends in a fatal error and the exit handler must
  // not try the same file again.
  report.finish();
  if (const uint32_t error = report.write(report.verdict(), exit_status); error != 0) failToWrite(report.run, error);
}

void RunReport::end(CheckDriver& driver) {
  Report& report = *report_;
  // Only a fatal error leaves a report to be written here: -V and the usage
  // text end the run before it starts.
  if (!report.wanted() || report.finished() || !report.run.fatal_error) return;
  // A fatal error can come before RunReport::start, for instance while the command line is read.
  // The start time is then the time of this call.
  if (!report.started()) report.start();
  report.finish();
  // The driver outlasts this call, and the report takes in nothing more once its last version is
  // being written.
  driver.setObserver(nullptr);
  // The status is given as 1 even where the verdict is "incomplete", as after a fatal error with
  // no errors found in the data.
  if (const uint32_t error = report.write(report.verdict(), 1); error != 0) {
    const std::string text = "duvirav: unable to write report `" + report.run.options.report_file_name +
                             "': " + systemErrorText(error) + ".\n";
    // The message is printed directly, not through fatalError, as the exit handler is already
    // running; standard error serves when there is no console.
    if (haveConsoleChannel(report.run)) printAt(report.run, 1, "%s", text.c_str());
    else std::fputs(text.c_str(), stderr);
  }
}

}  // namespace kv
