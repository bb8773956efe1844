#include "app/command_line.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "core/naming.h"
#include "core/output.h"
#include "core/run_state.h"
#include "platform/platform.h"

namespace kv {

namespace {

constexpr char BANNER_LINE_1[] = "Korvanta File Check Utility. Version 1.41 (Win32) (Feb 26 2011)";
constexpr char BANNER_LINE_2[] = "Checks the payroll data files for damage, page by page and record by record.";

constexpr char USAGE_TEXT[] =
    "Usage: kvcheck [-abdfgikprx] [-e[file]][-jfile][-l[n]][-s[n]][-v[n]] {path|cmpy|file}...\n"
    "\n"
    "-a        Beep when program ends.\n"
    "-b        Summarise bad files (with errors).\n"
    "-d        Check record data (default).\n"
    "-e[file]  Summarise errors.\n"
    "-f        Check file for error signature (default).\n"
    "-g        Summarise good files (no errors).\n"
    "-h        Show search specification.\n"
    "-i        Check indexes (default).\n"
    "-j<file>  Write a JSON report of the run to 'file'.\n"
    "-k        Check that index keys and records agree.\n"
    "-l[0-5]   Listing level, 0 to 5. Default is 4.\n"
    "-p        Check data pages (default).\n"
    "-r        Check all records are readable (default).\n"
    "-s[1-2]   Summarise output, 1 or 2. Default is 1.\n"
    "-v[0-5]   Verbose output, 0 to 5. Default is 2.\n"
    "-V        Program version.\n"
    "-x        Check everything; equivalent to '-dfipr' (default).\n"
    "\n"
    "path = dir, dir/*, *  Search 'dir', 'dir' and all sub-dirs, or everywhere.\n"
    "cmpy = n, n-m, n-     Check company 'n', 'n' to 'm', or 'n' to 999 inc.\n"
    "file = bank/config/system  Check configuration/system files.";

// Room for a search path as long as any a system gives, to tell one that
// is too long to walk from one that fits.
constexpr size_t LONG_PATH_SIZE = 4096;

constexpr char RANGE_MESSAGE[] = "company number must be in the range 1 to 999 inc";

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The unsigned decimal number that starts at `p`, saturated at the largest
// 32-bit value; `p` moves past its digits.
uint32_t readUnsigned(const char*& p) {
  uint64_t n = 0;
  for (; isDigit(*p); ++p) {
    // n is at most 4294967296 before each step, so ten times it plus a digit stays well inside 64
    // bits however many digits follow.
    n = n * 10 + static_cast<uint64_t>(*p - '0');
    if (n > UINT32_MAX) n = UINT32_MAX + uint64_t{1};  // stays past the limit
  }
  return n > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(n);
}

// A signed number as a search argument starts with one: blanks, an optional
// sign, digits (0 when there are none). A number too large for 32 bits
// stays out of every company range instead of wrapping into it.
int64_t readSigned(const char*& p) {
  while (*p == ' ' || *p == '\t') ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  int64_t n = 0;
  for (; isDigit(*p); ++p) {
    n = n * 10 + (*p - '0');
    // The cap of 2^40 leaves room for one more multiplication by ten, so a digit string of any
    // length cannot overflow int64_t.
    if (n > INT64_C(1) << 40) n = INT64_C(1) << 40;
  }
  return negative ? -n : n;
}

bool validCompany(int64_t n) { return n >= 1 && n <= 999; }

// Folds only the letters A to Z, so the result does not depend on the locale.
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The search argument reader: a current path and whether a selection was
// added for it since it became current.
struct SearchReader {
  explicit SearchReader(RunState& run) : run(run) {}
  RunState& run;
  std::string current;
  bool selected = false;

  void select(uint32_t kind, uint32_t company) {
    addSearchSpec(run, kind, company, 0, current.c_str());
    selected = true;
  }

  void read(const char* argument, bool last) {
    const char* p = argument;
    const int64_t n = readSigned(p);
    if (*p == '\0') {  // a company number
      if (!validCompany(n)) fatalError(run, "%s", RANGE_MESSAGE);
      select(KIND_COMPANY, static_cast<uint32_t>(n));
      return;
    }
    if (*p == '-') {  // a company range
      ++p;
      int64_t m = 999;
      if (isDigit(*p)) {
        m = readSigned(p);
      } else if (*p != '\0') {
        fatalError(run, "expecting company number range, not `%s'", argument);
      }
      int64_t first = n, second = m;
      if (first > second) std::swap(first, second);
      if (!validCompany(first) || !validCompany(second)) fatalError(run, "%s", RANGE_MESSAGE);
      for (int64_t c = first; c <= second; ++c) select(KIND_COMPANY, static_cast<uint32_t>(c));
      return;
    }
    if (equalsIgnoringCase(argument, "bank")) return select(KIND_BANK, 0);
    if (equalsIgnoringCase(argument, "config")) return select(KIND_CONFIG, 0);
    if (equalsIgnoringCase(argument, "system")) return select(KIND_SYSTEM, 0);

    FileClass file;
    std::string name = selectPathParts(argument, PATH_NAME | PATH_EXT);
    if (classifyFileName(name, &file)) {
      std::string directory = selectPathParts(argument, PATH_DRIVE | PATH_DIR, LONG_PATH_SIZE);
      if (!directory.empty()) current = directory;
      // Only the kinds a search entry can hold select something; for any
      // other data file the place is searched with nothing selected.
      addSearchSpec(run, file.kind, file.company, file.number, current.c_str());
      selected = true;
      return;
    }

    if (!current.empty() && !selected) addSearchSpec(run, KIND_ANY, 0, 0, current.c_str());
    if (last) addSearchSpec(run, KIND_ANY, 0, 0, argument);
    current = argument;
    selected = false;
  }
};

// Prints one search entry's companies: runs of three or more as "n-m".
void showCompanies(RunState& run, const SearchSpec& spec) {
  bool all = true;
  for (uint32_t c = 1; c <= 999 && all; ++c) all = spec.wantsCompany(c);
  if (all) {
    printAlways(run, "    All company files\n");
    return;
  }
  bool any = false;
  for (uint32_t c = 1; c <= 999; ++c) {
    if (!spec.wantsCompany(c)) continue;
    uint32_t last = c;
    while (last + 1 <= 999 && spec.wantsCompany(last + 1)) ++last;
    printAlways(run, any ? ", " : "    Company ");
    any = true;
    if (last - c >= 2) {
      printAlways(run, "%u", c);
      printAlways(run, "-%u", last);
    } else {
      for (uint32_t k = c; k <= last; ++k) printAlways(run, k == c ? "%u" : ", %u", k);
    }
    c = last;
  }
  if (any) printAlways(run, "\n");
}

}  // namespace

// Writes past the output channels, so the verbosity and listing levels have no effect on it.
void writeBanner(FILE* stream) { std::fprintf(stream, "%s\n%s\n\n", BANNER_LINE_1, BANNER_LINE_2); }

void printBanner(RunState& run) { printAt(run, 2, "%s\n%s\n\n", BANNER_LINE_1, BANNER_LINE_2); }

void writeUsage(FILE* stream) {
  // The tree form is shown with the separator of the system's paths.
  std::string text(USAGE_TEXT);
  const size_t tree = text.find("dir/*");
  if (tree != std::string::npos) text[tree + 3] = pathSeparator();
  std::fputs(text.c_str(), stream);
}

void addSearchSpec(RunState& run, uint32_t kind, uint32_t company, uint32_t year, const char* path) {
  (void)year;  // a search entry selects no tax year
  std::string_view text = path;
  uint32_t walk_mode = WALK_THIS_DIR;
  std::string place;
  bool too_long = false;
  if (text == "*") {
    walk_mode = WALK_EVERYWHERE;
    place = "*";
  } else {
    std::string directory(text);
    if (selectPathParts(text, PATH_NAME | PATH_EXT) == "*") {
      walk_mode = WALK_TREE;
      directory = selectPathParts(text, PATH_DRIVE | PATH_DIR, LONG_PATH_SIZE);
    }
    // Without a current directory the place stays as it was named. A place
    // too long to walk keeps its whole path, so that it is not taken for
    // another whose path begins the same way; it is not walked.
    if (!fullPath(directory, place, LONG_PATH_SIZE)) place = directory;
    too_long = place.size() >= PATH_RESULT_SIZE - 1;
  }

  SearchSpec* spec = nullptr;
  for (auto& entry : run.search_list) {
    // One place is one entry however it is spelt, as the system names it.
    if (entry.walk_mode == walk_mode && samePath(entry.path, place)) {
      spec = &entry;
      break;
    }
  }
  if (spec == nullptr) {
    spec = &run.search_list.emplace_back();
    spec->walk_mode = walk_mode;
    spec->path = place;
    spec->typed = std::string(text);
    spec->too_long = too_long;
  }

  switch (kind) {
    case KIND_ANY:
      spec->want_all = true;
      break;
    case KIND_CONFIG:
      spec->want_all = false;
      spec->want_config = true;
      break;
    case KIND_SYSTEM:
      spec->want_all = false;
      spec->want_system = true;
      break;
    case KIND_BANK:
      spec->want_all = false;
      spec->want_bank = true;
      break;
    case KIND_COMPANY:
      spec->want_all = spec->want_config = spec->want_system = spec->want_bank = false;
      if (company == 0) {
        spec->companies.fill(0xFF);
      } else {
        spec->addCompany(company);
      }
      break;
    default:
      break;
  }
}

void showSearchList(RunState& run) {
  for (const auto& spec : run.search_list) {
    switch (spec.walk_mode) {
      case WALK_THIS_DIR: printAlways(run, "Searching `%s'", spec.path.c_str()); break;
      case WALK_TREE: printAlways(run, "Searching `%s' and all sub-directories", spec.path.c_str()); break;
      default: printAlways(run, "Searching all directories on all drives"); break;
    }
    printAlways(run, " for:\n");
    if (spec.want_all) {
      printAlways(run, "    All Korvanta files\n");
    } else {
      if (spec.want_config) printAlways(run, "    Configuration files\n");
      if (spec.want_system) printAlways(run, "    System files\n");
      if (spec.want_bank) printAlways(run, "    Bank files\n");
      showCompanies(run, spec);
    }
    printAlways(run, "\n");
  }
}

void readCommandLine(RunState& run, int argc, char** argv) {
  RunOptions& options = run.options;
  bool show_version = false;
  bool listing_given = false, verbosity_given = false;
  uint32_t listing_level = 0, verbosity = 2;
  bool any_check = false;
  bool report_name_missing = false;

  int index = 1;
  for (; index < argc && argv[index][0] == '-'; ++index) {
    const char* p = argv[index] + 1;
    while (*p != '\0') {
      const char letter = *p++;
      switch (letter) {
        case 'a': options.beep = true; break;
        case 'b': options.summarise_bad = true; break;
        case 'd': options.check_data = any_check = true; break;
        case 'e':
          options.summarise_errors = true;
          if (*p != '\0') {
            options.error_file_name = p;
            options.keep_error_file = true;
          }
          p += std::strlen(p);
          break;
        case 'f': options.check_signature = any_check = true; break;
        case 'g': options.summarise_good = true; break;
        case 'h': options.show_search = true; break;
        case 'i': options.check_indexes = any_check = true; break;
        case 'j':
          // The report's file name is the rest of the argument; it cannot
          // be left out.
          if (*p == '\0') report_name_missing = true;
          else options.report_file_name = p;
          p += std::strlen(p);
          break;
        // Not a check named: it adds its checks to those that run.
        case 'k': options.check_keys = true; break;
        case 'l':
          listing_given = true;
          listing_level = 4;
          if (isDigit(*p)) {
            listing_level = readUnsigned(p);
            p += std::strlen(p);
          }
          break;
        case 'p': options.check_pages = any_check = true; break;
        case 'r': options.check_records = any_check = true; break;
        case 's':
          options.summary_level = 1;
          if (isDigit(*p)) {
            options.summary_level = readUnsigned(p);
            p += std::strlen(p);
          }
          break;
        case 'v':
          verbosity_given = true;
          verbosity = 2;
          if (isDigit(*p)) {
            verbosity = readUnsigned(p);
            p += std::strlen(p);
          }
          break;
        case 'V': show_version = true; break;
        case 'x':
          options.check_data = options.check_signature = options.check_indexes = true;
          options.check_pages = options.check_records = any_check = true;
          break;
        default:
          printBanner(run);
          fatalError(run, "unknown command line argument `...%s'", p - 1);
      }
    }
  }

  if (show_version) {
    printBanner(run);
    std::exit(0);
  }
  if (index >= argc || report_name_missing) {
    writeBanner(stdout);
    writeUsage(stdout);
    std::fflush(stdout);
    std::exit(1);
  }

  options.listing_level = listing_given ? listing_level : 4;
  options.verbosity = verbosity_given ? verbosity : 2;
  printBanner(run);

  if (!any_check) {
    options.check_data = options.check_signature = options.check_indexes = true;
    options.check_pages = options.check_records = true;
  }
  // The key checks compare what the index scan and the data scan read.
  if (options.check_keys) options.check_indexes = options.check_data = true;
  if (options.summarise_bad || options.summarise_good) {
    if (options.summary_level == 0) options.summary_level = 1;
  } else if (options.summary_level != 0) {
    options.summarise_good = options.summarise_bad = true;
  }

  SearchReader reader(run);
  for (; index < argc; ++index) reader.read(argv[index], index == argc - 1);

  for (auto& spec : run.search_list) {
    if (!spec.want_all) continue;
    spec.want_config = spec.want_system = spec.want_bank = true;
    spec.companies.fill(0xFF);
  }

  if (options.show_search) showSearchList(run);

  if (!run.output.openErrorFile(options.error_file_name.c_str())) {
    fatalError(run, "unable to open error file `%s'", options.error_file_name.c_str());
  }
}

}  // namespace kv
