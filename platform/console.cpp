// The console of the process, the same on every system: the one Console
// that the console functions of the layer use (each system's console.cpp
// gives the Console's workings).
#include "platform/platform.h"

namespace kv {
namespace {

// Nothing is done for it at exit: what it reads keys from stays open to the
// end of the process (see Console), and the terminal's settings are put back
// by the exit and signal handlers from the process's own record of them.
constinit Console process_console;

}  // namespace

Console& processConsole() { return process_console; }

FILE* openConsole() { return process_console.open(); }
int pollConsoleKey() { return process_console.pollKey(); }
void soundTone(unsigned frequency, unsigned milliseconds) { process_console.soundTone(frequency, milliseconds); }

}  // namespace kv
