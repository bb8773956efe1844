// The spine of kvcheck: set-up, the search loop, the summaries and the
// exit handler that tidies up on every way out.
#pragma once

namespace kv {

// Makes the run of the process (its run state, engine, check queue, driver
// and report) and sets up the hooks and the output channels.
void runSetup();
// The whole run: set-up, command line, one walk per search entry,
// summaries. Returns the exit status: 1 when any error was reported, 2
// when none was but a place could not be searched or the run was stopped,
// else 0.
int runMain(int argc, char** argv);
// The exit handler: closes (and unless named, deletes) the error file,
// closes the channels, frees the lists, restores the terminal, beeps.
void runEnd();

}  // namespace kv
