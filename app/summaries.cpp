/*
 * Turns the counts of a finished run into its closing text. The per-file summary takes one
 * directory at a time in list order: it builds each line first, then applies the good/bad filter,
 * and prints any heading still owed just before the line. Company names are read through the
 * engine while the lines are made, so the engine must still be usable then. The repeat of the
 * errors reads the error file itself and leaves it positioned at its end, while the final count
 * works from the totals in the run state.
 */
#include "app/summaries.h"

#include <iterator>
#include <string>

#include "checks/driver.h"
#include "core/naming.h"
#include "core/output.h"
#include "core/run_state.h"
#include "engine/engine.h"

namespace kv {

namespace {

// The company's name from its company file in `directory`, or a stand-in
// when it cannot be read.
std::string companyName(Engine& engine, uint32_t company, const std::string& directory) {
  char buffer[80] = {};
  if (readCompanyName(engine, company, directory.c_str(), buffer, sizeof buffer) != 0) {
    return "<unknown company name>";
  }
  return buffer;
}

bool isCompanyKind(uint32_t kind) { return kind == KIND_COMPANY || kind == KIND_PAYROLL_YEAR; }

// One directory's lines. A line is shown when its error count passes the
// good/bad filter; the directory and company headings come before the
// first line shown under them.
void summariseDirectory(RunState& run, Engine& engine, const ResultDirectory& directory, uint32_t level, bool good,
                        bool bad) {
  bool heading_printed = false;
  bool company_pending = false;
  uint32_t last_company = 0;

  auto& entries = directory.entries;
  for (auto it = entries.begin(); it != entries.end();) {
    const ResultEntry& entry = *it;
    // Stays empty for a kind that has no line, which is the sign further down to skip the entry.
    char line[LINE_SIZE] = {};
    uint32_t errors = entry.errors;
    // The entry to go on with; the switch moves it further when one line stands for several
    // entries.
    auto next = std::next(it);

    switch (entry.kind) {
      case KIND_CONFIG:
        std::snprintf(line, sizeof line, "%-52.52s%s\n", "  Configuration file", countPhraseCap(run, errors, "error"));
        break;
      case KIND_SYSTEM:
        std::snprintf(line, sizeof line, "%-52.52s%s\n", "  System file", countPhraseCap(run, errors, "error"));
        break;
      case KIND_BANK:
        std::snprintf(line, sizeof line, "%-52.52s%s\n", "  Bank file", countPhraseCap(run, errors, "error"));
        break;
      case KIND_COMPANY:
      case KIND_PAYROLL_YEAR:
        // Only neighbouring entries are joined: errors of 0, 2 and 1 for one company give a single
        // line with 3, but entries of another company in between would start a second line. The
        // filter then sees the sum, so a file without errors is not shown apart.
        if (level == 1) {
          // The company's consecutive files make one line.
          while (next != entries.end() && isCompanyKind(next->kind) && next->company == entry.company) {
            errors += next->errors;
            ++next;
          }
          std::string name = companyName(engine, entry.company, directory.path);
          // The parts before the count add up to 52 columns (10 + 3 + 2 + 35 + 2), in line with
          // the other kinds.
          std::snprintf(line, sizeof line, "  Company %3u: %-35.35s  %s\n", entry.company, name.c_str(),
                        countPhraseCap(run, errors, "error"));
          break;
        }
        // The heading is only noted here. If the filter hides all of this company's lines, the
        // next company takes its place and no empty heading appears.
        if (entry.company != last_company) {
          last_company = entry.company;
          company_pending = true;
        }
        if (entry.kind == KIND_COMPANY) {
          std::snprintf(line, sizeof line, "%-52.52s%s\n", "    Company data", countPhraseCap(run, errors, "error"));
        } else {
          // The number counts tax years from 1899: 101 gives 2000-2001. The 26 blanks after these
          // 26 characters bring the count to column 52.
          std::snprintf(line, sizeof line, "    Payroll data %u-%u%*s%s\n", entry.number + 1899,
                        entry.number + 1900, 26, "", countPhraseCap(run, errors, "error"));
        }
        break;
      default:
        break;  // the driver records no other kinds
    }
    it = next;

    if (line[0] == '\0') continue;
    // With both flags off nothing passes, so not even the directory's path is printed.
    if (!((good && errors == 0) || (bad && errors != 0))) continue;
    if (!heading_printed) {
      printAlways(run, "\n%s\n", directory.path.c_str());
      heading_printed = true;
    }
    if (company_pending) {
      // At this level the name is read only once a line is to be shown, so a company filtered out
      // costs no read.
      std::string name = companyName(engine, last_company, directory.path);
      printAlways(run, "\n  Company %3u: %s\n", last_company, name.c_str());
      company_pending = false;
    }
    // Printed through "%s" because a company name in the line may hold a percent sign.
    printAlways(run, "%s", line);
  }
}

}  // namespace

void summariseFiles(RunState& run, Engine& engine, const std::list<ResultDirectory>& results, uint32_t level,
                    bool good, bool bad) {
  printAlways(run, "\n");
  for (const auto& directory : results) summariseDirectory(run, engine, directory, level, good, bad);
}

void summariseErrorsAgain(RunState& run) {
  printAlways(run, "\n");
  // Without an error file only the two blank lines come out.
  if (FILE* file = run.output.errorFile()) {
    std::rewind(file);
    // A line longer than the buffer arrives in several pieces, and since no newline is added they
    // join up again.
    char piece[LINE_SIZE];
    while (std::fgets(piece, sizeof piece, file) != nullptr) printAlways(run, "%s", piece);
    // Back to the end, so that any later error line is appended.
    std::fseek(file, 0, SEEK_END);
  }
  printAlways(run, "\n");
}

void summariseRun(RunState& run) {
  // The places that could not be searched are counted just before the
  // errors, when there were any.
  const auto unsearched = uint32_t(run.unsearched_places.size());
  // Errors can exist even when no file was checked, so their count is still given before leaving.
  if (run.files_checked == 0) {
    printAt(run, 2, "No Korvanta data files were found.\n");
    if (unsearched != 0) printAt(run, 2, "%s could not be searched.\n", countPhraseCap(run, unsearched, "place"));
    printAt(run, 2, "%s found.\n", countPhraseCap(run, run.total_errors, "error"));
    return;
  }
  printAt(run, 2, "\n");
  printAt(run, 2, "Checked %s:\n", countPhrase(run, run.files_checked, "file"));
  const struct {
    uint32_t count;
    const char* noun;
  } kinds[] = {
      {run.company_files, "company file"}, {run.payroll_files, "payroll file"},
      {run.config_files, "configuration file"}, {run.system_files, "system file"},
      {run.bank_files, "bank file"},
  };
  for (const auto& kind : kinds) {
    // Kinds with no files are left out of the list.
    if (kind.count != 0) printAt(run, 2, "    %s\n", countPhrase(run, kind.count, kind.noun));
  }
  if (unsearched != 0) {
    printAt(run, 2, "\n%s could not be searched.\n", countPhraseCap(run, unsearched, "place"));
    printAt(run, 2, "%s found.\n", countPhraseCap(run, run.total_errors, "error"));
    return;
  }
  printAt(run, 2, "\n%s found.\n", countPhraseCap(run, run.total_errors, "error"));
}

}  // namespace kv
