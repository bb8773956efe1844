// The command line: options into the run's `options`, search arguments
// into its `search_list`, the banner, the search list display and the error
// file.
#pragma once

#include <cstdint>
#include <cstdio>

namespace kv {

struct RunState;

// Reads the whole command line into `run`. Returns when the run can start (banner
// printed, error file open); ends the program itself for -V (status 0), for
// a missing search argument (usage, status 1) and for every invalid
// argument (fatal error, status 1).
void readCommandLine(RunState& run, int argc, char** argv);

// Finds or creates the search entry for `path` ("*" everywhere, "dir/*" a
// tree, else one directory, made absolute) and marks the selection of
// `kind` (0 everything; 1, 2, 7 the product-wide files; 3 company
// `company`, every company for 0). `year` has no place in an entry.
void addSearchSpec(RunState& run, uint32_t kind, uint32_t company, uint32_t year, const char* path);

// Prints every search entry with what it selects (printAlways).
void showSearchList(RunState& run);

// The banner's two lines and an empty line: at level 2 through the
// channels, or straight to a stream.
void printBanner(RunState& run);
void writeBanner(FILE* stream);
// The usage text (its last line has no line feed).
void writeUsage(FILE* stream);

}  // namespace kv
